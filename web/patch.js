// The pages' one way to redraw (index.html and remote.html load it before their own script): writes
// that change only what differs, lists patched row by row, and draws that run only when what they
// are drawn from has changed.
'use strict';

const zernyPatch = (() => {
  // A poll that rewrites a button with the text it already shows replaces the text node under the
  // pointer, and WebKit then fires no click for a press that straddles the poll.
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }
  function setHidden(node, hidden) {
    if (node.hidden !== hidden) node.hidden = hidden;
  }
  function setDisabled(node, disabled) {
    if (node.disabled !== disabled) node.disabled = disabled;
  }
  function setAttr(node, name, value) {
    if (node.getAttribute(name) !== value) node.setAttribute(name, value);
  }

  // Makes `old` show what `next` shows, touching only the attributes and nodes that differ. `old`
  // keeps its listeners, so they must not depend on anything the patch can change.
  function patchNode(old, next) {
    if (old.isEqualNode(next)) return;
    if (old.nodeType !== next.nodeType || old.nodeName !== next.nodeName) {
      old.replaceWith(next);
      return;
    }
    if (old.nodeType !== Node.ELEMENT_NODE) {
      old.nodeValue = next.nodeValue;
      return;
    }
    for (const { name } of [...old.attributes]) if (!next.hasAttribute(name)) old.removeAttribute(name);
    for (const { name, value } of [...next.attributes]) setAttr(old, name, value);
    const oldChildren = [...old.childNodes];
    const nextChildren = [...next.childNodes];
    nextChildren.forEach((child, i) => {
      if (i < oldChildren.length) patchNode(oldChildren[i], child);
      else old.appendChild(child);
    });
    for (const extra of oldChildren.slice(nextChildren.length)) extra.remove();
  }

  // Puts `nodes` into `container` in order: a shown child with the same key is kept and patched,
  // the others come and go. Lists are rebuilt on every poll and report, and a press on a row
  // replaced before its release is a click lost.
  function patchChildren(container, nodes, keyOf) {
    const shown = new Map();
    for (const child of [...container.childNodes]) {
      const key = child.nodeType === Node.ELEMENT_NODE ? keyOf(child) : null;
      if (key !== null && !shown.has(key)) shown.set(key, child);
      else child.remove();
    }
    const placed = nodes.map((next) => {
      const key = keyOf(next);
      const old = shown.get(key);
      if (!old || old.nodeName !== next.nodeName) return next;
      shown.delete(key);
      patchNode(old, next);
      return old;
    });
    for (const gone of shown.values()) gone.remove();
    placed.forEach((node, i) => {
      const at = container.childNodes[i] || null;
      if (at !== node) container.insertBefore(node, at);
    });
  }

  // `draw`, run only when it is given what differs from what it was last given: a poll that
  // brings what is shown builds nothing (building the rows only to find them equal cost the
  // shown window a layout and a paint per poll). What it was given is its whole key, so a draw
  // reads nothing else: a value it read from elsewhere would be one whose change never redraws.
  // The returned function tells whether it drew.
  function drawnFrom(draw) {
    let last = null;
    return (...given) => {
      const key = JSON.stringify(given);
      if (key === last) return false;
      last = key;
      draw(...given);
      return true;
    };
  }

  return Object.freeze({ setText, setHidden, setDisabled, setAttr, patchNode, patchChildren, drawnFrom });
})();
