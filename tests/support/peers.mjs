// A test whose peer (a server it starts) this machine cannot run skips; under CI=true, where every peer
// must run, the file fails at once instead, so a missing peer never passes for a green run.
export function missingPeer(why) {
  if (why && process.env.CI === 'true') throw new Error(`a test peer is missing and CI=true asks for all: ${why}`);
  return why || false;
}
