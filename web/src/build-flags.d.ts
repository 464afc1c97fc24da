/** Set by build.mjs: true only in the bundle built with --test-hooks for browser tests and benchmarks. */
declare const VARNOLT_TEST_HOOKS: boolean;
