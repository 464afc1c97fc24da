/** Set by build.mjs: true only in the bundle built with --test-hooks for browser tests and benchmarks. */
declare const VARNOLT_TEST_HOOKS: boolean;
/** Set by build.mjs in the interface's start-up code (boot.ts): the stamp of the plain copy of the interface's code in bundle.js. */
declare const VARNOLT_MAIN_STAMP: string;
