// The kit's minimal page: makes the start-up calls of the real page over the
// bridge, shows what comes back and lists the events. An event "kit:op" with
// data {op, args} makes the page post that op, so tests can drive window ops.
const desktop = window.webkit?.messageHandlers?.bridge;
let post;
if (desktop) {
  post = (message) => desktop.postMessage(JSON.stringify(message));
} else {
  const url = new URL('bridge', location.href);
  url.protocol = 'ws:';
  const socket = new WebSocket(url);
  const early = [];
  socket.addEventListener('open', () => early.splice(0).forEach((m) => socket.send(m)));
  socket.addEventListener('message', (e) => window.__rqReceive(JSON.parse(e.data)));
  post = (message) => {
    const text = JSON.stringify(message);
    if (socket.readyState === WebSocket.OPEN) socket.send(text);
    else early.push(text);
  };
}

const pending = new Map();
let nextId = 1;
function call(method, ...args) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    post({ id, method, args });
  });
}

window.__rqReceive = (message) => {
  if ('id' in message) {
    const waiter = pending.get(message.id);
    pending.delete(message.id);
    if (!waiter) return;
    if ('error' in message) waiter.reject(new Error(message.error));
    else waiter.resolve(message.result);
  } else if ('event' in message) {
    const item = document.createElement('li');
    item.textContent = `${message.event} ${JSON.stringify(message.data)}`;
    document.getElementById('events').append(item);
    if (message.event === 'kit:op' && message.data) post({ op: message.data.op, args: message.data.args ?? [] });
  } else if (message.op === 'WindowSetTitle') {
    document.title = String(message.args?.[0] ?? '');
  }
};
post({ op: 'Ready' });

document.getElementById('titlebar').addEventListener('mousedown', (e) => {
  if (e.button === 0) post({ op: 'WindowStartDrag', args: [] });
});

call('SetLocale', 'ru')
  .catch(() => {})
  .then(() => call('LoadProfile'))
  .then((profile) => {
    document.getElementById('profile').textContent = profile?.name ?? JSON.stringify(profile);
  })
  .catch((error) => {
    const node = document.getElementById('profile');
    node.textContent = error.message;
    node.className = 'error';
  });
call('CommitHash')
  .then((hash) => { document.getElementById('build').textContent = hash || '(none)'; })
  .catch(() => {});
