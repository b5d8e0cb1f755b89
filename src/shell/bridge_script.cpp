#include "shell/bridge_script.h"

namespace vellora::shell {

std::string_view bridge_script() {
  // An answer arrives as one text: "o" followed by the JSON text of the answer, or "e" followed by
  // the error text. The raw forms hand JSON text through untouched (64-bit integers stay exact).
  // Event callbacks are kept here by id; the shell knows only which ids listen to which event and
  // hands each batch of events to _deliverAll as the JSON text of [ids, event, count] entries (one
  // per run of events of one name) and the payloads' JSON texts, one per line.
  static constexpr std::string_view kScript = R"js((() => {
  "use strict";
  if (window.__VELLORA__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.vellora;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const callbacks = new Map();
  let nextId = 1;

  function invokeRaw(cmd, argsJson) {
    return post({ cmd: String(cmd), args: String(argsJson) }).then(
      (reply) => {
        if (reply[0] === "e") throw reply.slice(1);
        return reply.slice(1);
      },
      (e) => {
        throw e instanceof Error ? e.message : String(e);
      });
  }

  function invoke(cmd, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return invokeRaw(cmd, text === undefined ? "{}" : text).then((answer) => JSON.parse(answer));
  }

  function subscribe(event, callback, raw) {
    const name = String(event);
    const id = nextId++;
    callbacks.set(id, { callback, raw });
    return invoke("shell:event.listen", { event: name, id }).then(
      () => () => {
        if (!callbacks.delete(id)) return Promise.resolve();
        return invoke("shell:event.unlisten", { event: name, id }).then(() => {}, () => {});
      },
      (e) => {
        callbacks.delete(id);
        throw e;
      });
  }
  const listen = (event, callback) => subscribe(event, callback, false);
  const listenRaw = (event, callback) => subscribe(event, callback, true);

  function deliver(ids, event, payloadJson) {
    let payload;
    let parsed = false;
    for (const id of ids) {
      const entry = callbacks.get(id);
      if (!entry) continue;
      try {
        if (entry.raw) {
          entry.callback(payloadJson, event);
        } else {
          if (!parsed) {
            payload = JSON.parse(payloadJson);
            parsed = true;
          }
          entry.callback(payload, event);
        }
      } catch (e) {
        console.error(e);
      }
    }
  }

  function deliverAll(batch, payloads) {
    const texts = payloads.split("\n");
    let next = 0;
    for (const [ids, event, count] of JSON.parse(batch)) {
      for (const end = next + count; next < end; ++next) deliver(ids, event, texts[next]);
    }
  }

  const DRAG = "data-vellora-drag-region";
  const CONTROLS = "button,input,textarea,select,option,a[href],summary," +
    "[contenteditable]:not([contenteditable=false]),[role=button],[role=link],[role=checkbox]," +
    "[role=tab],[role=menuitem],[role=textbox],[role=slider]";
  function inDragRegion(target) {
    for (let el = target; el instanceof Element; el = el.parentElement) {
      if (el.matches(CONTROLS)) return false;
      const mark = el.getAttribute(DRAG);
      if (mark === null) continue;
      if (mark === "false") return false;
      if (mark === "deep") return true;
      return el === target;
    }
    return false;
  }
  window.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !inDragRegion(e.target)) return;
    const cmd = e.detail === 2 ? "shell:window.drag_region_double_click" : "shell:window.start_drag";
    invoke(cmd).catch(() => {});
  }, true);

  Object.defineProperty(window, "__VELLORA__", {
    value: Object.freeze({ invoke, listen, invokeRaw, listenRaw, _deliverAll: deliverAll }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)js";
  return kScript;
}

}  // namespace vellora::shell
