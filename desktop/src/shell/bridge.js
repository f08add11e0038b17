// The host bridge: injected by the shell into the main frame of the
// application's own page before any of the page's scripts run.
//
//   kovraHost.invoke(command, args)   -> Promise: the command's parsed JSON
//                                        answer, or rejected with the error
//                                        text itself (a string)
//   kovraHost.listen(event, handler)  -> Promise of a function that stops
//                                        listening; handler({event, payload})
//   kovraHost.pickFolder()            -> Promise: a folder path, or null
//   kovraHost.confirm(question)       -> Promise: true or false
//   kovraHost.window.minimize() / toggleMaximize() / close() / startDragging()
//   kovraHost.window.pageDrawsControls  true: the window has no buttons of
//                                        the system's (the page draws them)
//   kovraHost.lostCalls()             -> Promise: [{id, command, args}], the
//                                        calls of an earlier page of this
//                                        window that it did not live to see
//                                        answered (its web process died)
//   kovraHost.adopt(id)               -> Promise: settles as that call's
//                                        invoke would have
//
// Events of the shell itself: "file-drag-enter", "file-drag-leave" and
// "file-drop" (payload {paths: [...]}).
//
// An element carrying the attribute data-drag-region moves the window when
// dragged with the primary button and toggles maximise on a double click;
// it acts only when the press lands on that element itself.
(() => {
  'use strict';
  if (window !== window.top || window.kovraHost) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.kovraBridge;
  if (!handler) return;
  // Bound now, so that nothing the page later does to the prototypes can
  // observe the messages or the token.
  const post = handler.postMessage.bind(handler);
  const token = '@TOKEN@';
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const PromiseCtor = Promise;

  // Every reply is a string: "1" and the JSON answer, or "0" and the error.
  function call(message) {
    message.token = token;
    return new PromiseCtor((resolve, reject) => {
      post(message).then((reply) => {
        if (typeof reply === 'string' && reply.charAt(0) === '1') {
          resolve(parse(reply.slice(1)));
        } else {
          reject(typeof reply === 'string' ? reply.slice(1) : 'malformed reply from the host');
        }
      }, (error) => reject(String(error && error.message !== undefined ? error.message : error)));
    });
  }

  const listeners = new Map();
  let nextListener = 1;

  function deliver(event, payloadText) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    const payload = parse(payloadText);
    for (const h of Array.from(handlers.values())) {
      try {
        h({ event, payload });
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  }
  Object.defineProperty(window, '__kovraHostDeliver', { value: deliver });

  function listen(event, h) {
    const name = String(event);
    if (typeof h !== 'function') return PromiseCtor.reject('listen needs a handler function');
    let handlers = listeners.get(name);
    if (!handlers) {
      handlers = new Map();
      listeners.set(name, handlers);
    }
    const id = nextListener++;
    handlers.set(id, h);
    return PromiseCtor.resolve(() => { handlers.delete(id); });
  }

  const windowOps = Object.freeze({
    minimize: () => call({ op: 'window', action: 'minimize' }),
    toggleMaximize: () => call({ op: 'window', action: 'toggle-maximize' }),
    close: () => call({ op: 'window', action: 'close' }),
    startDragging: () => call({ op: 'window', action: 'start-dragging' }),
    // The window has no buttons of the system's: the page draws them.
    pageDrawsControls: true,
  });

  const host = Object.freeze({
    invoke: (command, args) => call({
      op: 'invoke',
      command: String(command),
      args: stringify(args === undefined ? {} : args),
    }),
    listen,
    pickFolder: () => call({ op: 'pick-folder' }),
    confirm: (question) => call({ op: 'confirm', question: String(question) }),
    window: windowOps,
    lostCalls: () => call({ op: 'lost-calls' }).then((calls) => calls.map((c) => {
      let args = null;
      try {
        args = parse(c.args);
      } catch (e) {
        args = null;
      }
      return { id: c.id, command: c.command, args };
    })),
    adopt: (id) => call({ op: 'adopt', call: String(id) }),
  });
  Object.defineProperty(window, 'kovraHost', { value: host, enumerable: true });

  // The drag region: a press on the marked element itself, then a move,
  // starts a window drag; a double click toggles maximise.
  let pressed = null;
  const isRegion = (e) => e.target instanceof Element && e.target.hasAttribute('data-drag-region');
  window.addEventListener('mousedown', (e) => {
    pressed = (e.button === 0 && e.detail < 2 && isRegion(e)) ? { x: e.screenX, y: e.screenY } : null;
  }, true);
  window.addEventListener('mousemove', (e) => {
    if (!pressed || (e.buttons & 1) === 0) {
      pressed = null;
      return;
    }
    if (Math.abs(e.screenX - pressed.x) + Math.abs(e.screenY - pressed.y) < 3) return;
    pressed = null;
    windowOps.startDragging().catch(() => {});
  }, true);
  window.addEventListener('mouseup', () => { pressed = null; }, true);
  window.addEventListener('dblclick', (e) => {
    if (e.button === 0 && isRegion(e)) windowOps.toggleMaximize().catch(() => {});
  }, true);
})();
