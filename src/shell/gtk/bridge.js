// The page's side of the command channel, installed into the top frame of
// the main web view before any page script runs.
(() => {
  if (window.__RIDOD_IPC__) return;
  const callbacks = new Map();
  let nextCallbackId = 0;

  const invoke = (cmd, args = {}) =>
    fetch("ridod://localhost/__ipc/" + encodeURIComponent(cmd), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args),
    }).then(async (response) => {
      if (response.status !== 200) throw "IPC failure: " + response.status;
      let envelope;
      try {
        envelope = await response.json();
      } catch (_) {
        throw "IPC failure: " + response.status;
      }
      if (envelope && envelope.ok === true) return envelope.value;
      if (envelope && envelope.ok === false) throw envelope.error;
      throw "IPC failure: " + response.status;
    });

  const transformCallback = (callback, once = false) => {
    const id = ++nextCallbackId;
    callbacks.set(id, { callback, once });
    return id;
  };

  const unregisterCallback = (id) => {
    callbacks.delete(id);
  };

  const runCallback = (id, payload) => {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.callback(payload);
  };

  Object.defineProperty(window, "__RIDOD_IPC__", {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, runCallback }),
    writable: false,
    configurable: false,
  });
})();
