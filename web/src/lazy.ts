// The code that only the editor (F4) and the terminal need, loaded on first use.
// The page's build (build.mjs) replaces this module with one that carries each of
// these modules' code as text and evaluates it only when it is first asked for, so
// the page's start-up neither parses nor compiles it. Tests and type checks use
// this plain form.
export const loadEditor = () => import('./code-editor');
export const loadTerminal = () => import('./term-session');
