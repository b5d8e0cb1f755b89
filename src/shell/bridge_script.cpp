#include "shell/bridge_script.h"

namespace vellora::shell {

std::string_view bridge_script() {
  // An answer arrives as one text: "o" followed by the JSON text of the answer, or "e" followed by
  // the error text. The raw forms hand JSON text through untouched (64-bit integers stay exact).
  // Event callbacks are kept here by id; the shell knows only which ids listen to which event and
  // hands each batch of events to _deliverAll as the JSON text of [ids, event, count] entries (one
  // per run of events of one name) and per run the JSON text of the array of its payloads (runs
  // apart by an empty line, payloads by ",\n"; compact JSON holds no raw line feed). A listener of
  // whole runs gets a run's array text as it is, so it parses many values at once; the run is cut
  // into the single payloads only for the other listeners.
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

  function subscribe(event, callback, raw, runs) {
    const name = String(event);
    const id = nextId++;
    callbacks.set(id, { callback, raw, runs });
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
  // callback(payloadsJson, count, event): the JSON text of an array of `count` payloads at a time.
  const listenRawAll = (event, callback) => subscribe(event, callback, true, true);

  function deliver(ids, event, payloadJson) {
    let payload;
    let parsed = false;
    for (const id of ids) {
      const entry = callbacks.get(id);
      if (!entry || entry.runs) continue;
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

  function deliverRun(ids, event, count, run) {
    let single = false;
    for (const id of ids) {
      const entry = callbacks.get(id);
      if (!entry) continue;
      if (!entry.runs) {
        single = true;
        continue;
      }
      try {
        entry.callback(run, count, event);
      } catch (e) {
        console.error(e);
      }
    }
    if (!single) return;
    const texts = run.slice(1, -1).split(",\n");
    for (const text of texts) deliver(ids, event, text);
  }

  function deliverAll(batch, payloads) {
    const runs = payloads.split("\n\n");
    JSON.parse(batch).forEach(([ids, event, count], i) => deliverRun(ids, event, count, runs[i]));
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
    value: Object.freeze({ invoke, listen, invokeRaw, listenRaw, listenRawAll, _deliverAll: deliverAll }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)js";
  return kScript;
}

}  // namespace vellora::shell
