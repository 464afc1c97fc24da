// The code that only the editor (F4) and the terminal need, loaded on first use.
// The page's build (build.mjs) replaces this module with one that takes each of
// these modules' code from the text carried at the end of bundle.js and evaluates
// it only when it is first asked for, so the page's start-up never reads it. Tests and type checks use
// this plain form.
export const loadEditor = () => import('./code-editor');
export const loadTerminal = () => import('./term-session');
