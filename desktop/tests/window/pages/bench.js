'use strict';
// Bridge round trips, timed in the page: each sample is the mean of a batch
// of sequential calls (the page's clock is coarse). Per round: the bare
// message channel (a message the host refuses at once, the reference), a
// quick command and a task command. The figures go back through "ready".
(async () => {
  const host = window.kovraHost;
  const channel = window.webkit.messageHandlers.kovraBridge;
  const app = location.hash === '#app';
  const quick = app ? () => host.invoke('session_info') : () => host.invoke('echo', {});
  // A task that answers at once: from the command layer's pool, or a thread.
  const task = app ? () => host.invoke('describe_stream', {}).catch(() => null)
                   : () => host.invoke('later', {ms: 0, value: ''});
  const reference = () => channel.postMessage({});
  const batch = 50;
  const sample = async (f) => {
    const start = performance.now();
    for (let i = 0; i < batch; i++) await f();
    return (performance.now() - start) / batch;
  };
  for (let i = 0; i < 5; i++) {
    await sample(reference);
    await sample(quick);
    await sample(task);
  }
  const out = {reference: [], quick: [], task: []};
  for (let round = 0; round < 20; round++) {
    out.reference.push(await sample(reference));
    out.quick.push(await sample(quick));
    out.task.push(await sample(task));
  }
  host.invoke('ready', out);
})();
