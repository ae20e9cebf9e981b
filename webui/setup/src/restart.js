// After finish or reconnect the engine replaces itself with a console-mode
// process. The page polls the wizard status until the wizard is gone, then
// opens the console.

export const POLL_INTERVAL_MS = 1000;
export const MAX_POLLS = 21;

// Whether a status poll shows that the wizard still runs. No reply (the
// process is between images) and a 403 (the old wizard refusing the keyless
// poll in the moment before it restarts) both mean "not yet": only a real
// non-wizard answer — 410 or a status without mode "setup" — ends the wait.
export function wizardStillRunning(result) {
  if (result.ok) return !!result.body && result.body.mode === 'setup';
  return result.error.status === 0 || result.error.status === 403;
}

// Polls `status` (which resolves {ok, body} or {ok: false, error}) once per
// interval, at most MAX_POLLS times; resolves with the number of polls made
// once the console may be opened. `sleep` and `onPoll` are injected so the
// schedule can be checked without waiting; `signal` aborts quietly.
export async function waitForRestart({ status, sleep, onPoll = () => {}, signal }) {
  for (let n = 1; n <= MAX_POLLS; n++) {
    await sleep(POLL_INTERVAL_MS);
    if (signal && signal.aborted) return n - 1;
    const result = await status();
    onPoll(n);
    if (!wizardStillRunning(result)) return n;
  }
  return MAX_POLLS;
}
