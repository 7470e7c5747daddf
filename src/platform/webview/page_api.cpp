// The page API script every program page gets (window.__ZERNY__ and the drag areas) and the script
// that hands an event to a page's listeners.
#include "platform/webview/page_api.h"

namespace zerny::platform::webview {

namespace {

// "@SECRET@" is replaced by the run's secret (hex digits only).
constexpr std::string_view kPageApi = R"JS((function () {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.zerny;
  if (!channel) return;
  const secret = '@SECRET@';
  const post = channel.postMessage.bind(channel);

  function invoke(command, args) {
    const message = { secret, command: String(command), args: args === undefined ? {} : args };
    // The native side answers JSON text, so the value keeps the key order the program wrote.
    return post(message).then((text) => {
      const answer = typeof text === 'string' ? JSON.parse(text) : null;
      if (answer && answer.ok === true) return answer.value === undefined ? null : answer.value;
      return Promise.reject(answer && typeof answer.error === 'string' ? answer.error : 'unknown error');
    });
  }

  // Listeners are kept here at once, so an event that arrives while the native side is still
  // recording the listener is not missed; a refused listener is dropped again.
  const listeners = new Map();
  let nextListener = 1;
  function listen(event, handler) {
    const name = String(event);
    const id = nextListener++;
    listeners.set(id, { name, handler });
    return invoke('plugin:event|listen', { event: name, handler: id }).then(
      () => () => unlisten(name, id),
      (error) => { listeners.delete(id); throw error; });
  }
  function unlisten(name, id) {
    listeners.delete(id);
    return invoke('plugin:event|unlisten', { event: name, eventId: id });
  }
  function dispatch(event, payload) {
    for (const [id, entry] of Array.from(listeners)) {
      if (entry.name !== event) continue;
      try { entry.handler({ event, id, payload }); } catch (error) { console.error(error); }
    }
  }

  Object.defineProperty(window, '__ZERNY_EVENT__', { value: dispatch });
  Object.defineProperty(window, '__ZERNY__', {
    value: Object.freeze({ invoke, event: Object.freeze({ listen }) }),
  });

  // A press on a title bar's drag area belongs to the window: once the pressed pointer moves a few
  // pixels the window follows it, and a double click toggles maximize. Waiting for the movement
  // keeps the two apart, as native title bars do. Buttons, links and fields in the bar stay clicks.
  const decisive = '[data-drag-region], [data-no-drag], button, a, input, select, textarea, [role="button"]';
  let pressed = null;
  document.addEventListener('mousedown', (event) => {
    pressed = null;
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const owner = event.target.closest(decisive);
    if (!owner || !owner.hasAttribute('data-drag-region')) return;
    event.preventDefault();
    if (event.detail === 2) invoke('plugin:window|internal_toggle_maximize', {}).catch(() => {});
    else if (event.detail === 1) pressed = { x: event.screenX, y: event.screenY };
  }, true);
  document.addEventListener('mousemove', (event) => {
    if (!pressed || (event.buttons & 1) === 0) { pressed = null; return; }
    if (Math.abs(event.screenX - pressed.x) + Math.abs(event.screenY - pressed.y) < 4) return;
    pressed = null;
    post({ secret, drag: true }).catch(() => {});
  }, true);
  document.addEventListener('mouseup', () => { pressed = null; }, true);
})();
)JS";

}  // namespace

// Copies the page API template and puts `secret` where the marker stands, which the template has
// once, inside the single-quoted literal that gives the closure's `secret` constant. Only the
// first occurrence is replaced, and `secret` goes in as it is, with no quoting of its own, so
// whatever it holds becomes part of that literal.
std::string page_api_script(std::string_view secret) {
    std::string script(kPageApi);
    const std::string_view marker = "@SECRET@";
    // The secret is then sent with every `invoke` message and every drag message the script posts.
    script.replace(script.find(marker), marker.size(), secret);
    return script;
}

// Builds "window.__ZERNY_EVENT__ && window.__ZERNY_EVENT__(<event>, <payload>);". The "&&" guard
// makes the script do nothing on a page where the API script returned early because no message
// channel was found, since `__ZERNY_EVENT__` is then never defined. Both texts are written in
// verbatim as script expressions, so each must be valid JSON. For example, event_json "\"saved\""
// and payload_json "{\"id\":1}" give a call of `dispatch("saved", {"id":1})`, which passes
// `{event, id, payload}` to every kept listener whose name is "saved".
std::string event_dispatch_script(std::string_view event_json, std::string_view payload_json) {
    std::string script = "window.";
    script += event_entry_name;
    script += " && window.";
    script += event_entry_name;
    // No separator other than ", " is added, so neither text may end in a way that breaks the
    // call, such as with a trailing semicolon.
    script += "(";
    script += event_json;
    script += ", ";
    script += payload_json;
    script += ");";
    return script;
}

}  // namespace zerny::platform::webview
