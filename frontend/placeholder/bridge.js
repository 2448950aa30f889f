// The page's side of the bridge: call(name, ...args) returns a promise, on(event, handler)
// subscribes. Desktop: the web view's script message handler; browser: a WebSocket.
(function () {
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;
  let send;
  const queued = [];

  function deliver(msg) {
    if (msg.event !== undefined) {
      (handlers.get(msg.event) || []).forEach((h) => h(...(msg.args || [])));
      return;
    }
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if (msg.error !== undefined) p.reject(new Error(msg.error));
    else p.resolve(msg.result);
  }

  if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge) {
    send = (text) => window.webkit.messageHandlers.bridge.postMessage(text);
    window.__bridgeDeliver = deliver;
  } else {
    const token = new URLSearchParams(location.search).get('token') || '';
    const ws = new WebSocket(`ws://${location.host}/bridge?token=${encodeURIComponent(token)}`);
    ws.onmessage = (e) => deliver(JSON.parse(e.data));
    ws.onopen = () => { send = (t) => ws.send(t); queued.splice(0).forEach((t) => ws.send(t)); };
    send = (t) => queued.push(t);
  }

  window.bridge = {
    call(method, ...args) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        send(JSON.stringify({ id, method, args }));
      });
    },
    on(event, handler) {
      if (!handlers.has(event)) handlers.set(event, []);
      handlers.get(event).push(handler);
      return () => handlers.set(event, handlers.get(event).filter((h) => h !== handler));
    },
  };
})();
