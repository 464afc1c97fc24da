// What a test server with --hold and --trace says on its output: the step it holds ("HELD VERB ARG") and
// the steps it carried out ("DID VERB ARG"). Attach before the server prints anything.
import { rmSync, writeFileSync } from 'node:fs';

// `release`: the file whose existence lets the held step go on.
export function heldSteps(child, release) {
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  return {
    // Resolves with the HELD line once the server holds its step.
    held: () => new Promise((ok, bad) => {
      const check = () => {
        const m = /^HELD .*$/m.exec(out);
        if (!m) return false;
        child.stdout.off('data', check);
        child.off('exit', gone);
        ok(m[0]);
        return true;
      };
      const gone = () => bad(new Error('the test server exited before it held its step'));
      if (check()) return;
      child.stdout.on('data', check);
      child.once('exit', gone);
    }),
    release: () => writeFileSync(release, ''),
    // The steps carried out so far, each as [verb, argument].
    done: () => [...out.matchAll(/^DID (\S+) ?(.*)$/gm)].map((m) => [m[1], m[2]]),
    forget: () => rmSync(release, { force: true }),
  };
}
