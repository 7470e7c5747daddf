// Main window page: pairing-code entry, connect progress, connections, settings and diagnostics.
// Every value shown comes from the program's commands and events; the page stores nothing itself.
'use strict';

(() => {
  const POLL_INTERVAL_MS = 1200;
  const TOAST_VISIBLE_MS = 3200;
  const TOAST_FADE_MS = 300;
  const SLOW_HINT_SECONDS = 15;
  const SLOWER_HINT_SECONDS = 35;
  const DEFAULT_PORT = 8088;
  const UNNAMED_HOST = '远程显微镜';

  const TEXT = {
    validatingTitle: '正在验证连接码',
    validatingDetail: '正在读取显微镜地址和访问凭据。',
    quickTitle: '正在验证连接信息',
    quickDetail: '正在读取本机安全保存的连接凭据。',
    connecting: '正在连接',
    connectLabel: '连接',
    cancelLabel: '取消连接',
    cancelling: '正在取消',
    slowHint: '连接所需时间比平时稍长，正在继续尝试可用路径。',
    slowerHint: '仍在尝试可用路径；可取消后检查双方网络或切换网络模式。',
    ready: '远程访问已就绪，可以开始使用显微镜。',
    interrupted: '远程连接已中断，正在自动恢复。',
    cancelled: '连接已取消',
  };

  // ---- page-side API ---------------------------------------------------------------------------

  const hasApi = () => Boolean(window.__ZERNY__ && typeof window.__ZERNY__.invoke === 'function');

  function invoke(command, args = {}) {
    if (!hasApi()) {
      return Promise.reject(new Error('Zerny shell runtime is not available'));
    }
    return window.__ZERNY__.invoke(command, args);
  }

  // A rejection arrives as the program's text; errors of the page itself show in their text form.
  function errorText(error) {
    if (error === undefined || error === null) return 'unknown error';
    const text = String(error);
    return text === '' ? 'unknown error' : text;
  }

  // ---- elements and state ----------------------------------------------------------------------

  const ids = [
    'btn-minimize', 'btn-maximize', 'btn-close',
    'connect-card', 'pairing-code', 'connect-btn', 'paste-btn', 'import-btn', 'import-input',
    'connection-section', 'online-badge', 'clear-recent-btn', 'connection-list',
    'port-input', 'toggle-ipv4', 'copy-diagnostics-btn', 'export-diagnostics-btn',
    'diagnostic-result', 'diagnostic-path', 'overview-online', 'overview-saved',
    'connect-progress', 'connect-elapsed', 'connect-progress-title', 'connect-progress-detail',
    'connect-slow-hint', 'cancel-connect-btn',
    'error-modal', 'error-modal-close', 'error-modal-retry',
    'rename-modal', 'rename-modal-message', 'rename-input', 'rename-modal-cancel', 'rename-modal-save',
    'diagnostic-modal', 'diagnostic-modal-title', 'diagnostic-modal-message', 'diagnostic-modal-result',
    'diagnostic-modal-checks', 'diagnostic-modal-close',
    'confirm-modal', 'confirm-modal-title', 'confirm-modal-message', 'confirm-modal-cancel',
    'confirm-modal-confirm',
    'toast-container',
  ];
  const camel = (id) => id.replace(/-([a-z0-9])/g, (_, c) => c.toUpperCase());
  const els = {};
  for (const id of ids) els[camel(id)] = document.getElementById(id);

  const state = {
    lastStatus: null,
    lastPhase: null,
    cancelRequested: false,
    connectionStartedAtMs: null,
    recentConnectingHost: null,
    timer: null,
    preferences: null,
    activeSessions: [],
    expandedHosts: new Set(),
    hostDiagnostics: new Map(),
    ipv4Only: false,
  };
  let renameTarget = null;
  let confirmAction = null;

  // ---- small helpers ---------------------------------------------------------------------------

  const SVG_NS = 'http://www.w3.org/2000/svg';
  // Icon drawings on a 24-unit grid, stroked in the current text colour.
  const ICONS = {
    screen: ['rect:3,4,18,12,2', 'M8 20h8M12 16v4'],
    dots: ['circle:5,12,1.6', 'circle:12,12,1.6', 'circle:19,12,1.6'],
    pulse: ['M3 12h4l2.5-6 4.5 12 2.5-6H21'],
    wrench: ['M14.7 6.3a4 4 0 0 0-5.3 5.1L4 16.8V20h3.2l5.4-5.4a4 4 0 0 0 5.1-5.3l-2.4 2.4-2.6-.5-.5-2.6z'],
    pencil: ['M4 20h4L19 9l-4-4L4 16z', 'M13.5 6.5l4 4'],
    trash: ['M4 7h16M10 11v6M14 11v6', 'M6 7l1 13h10l1-13M9 7V4h6v3'],
  };

  function icon(name, size = 16) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('width', String(size));
    svg.setAttribute('height', String(size));
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('fill', 'none');
    svg.setAttribute('stroke', 'currentColor');
    svg.setAttribute('stroke-width', '1.75');
    svg.setAttribute('stroke-linecap', 'round');
    svg.setAttribute('stroke-linejoin', 'round');
    svg.setAttribute('aria-hidden', 'true');
    for (const part of ICONS[name]) {
      let node;
      if (part.startsWith('rect:')) {
        const [x, y, w, h, r] = part.slice(5).split(',');
        node = document.createElementNS(SVG_NS, 'rect');
        Object.entries({ x, y, width: w, height: h, rx: r }).forEach(([k, v]) => node.setAttribute(k, v));
      } else if (part.startsWith('circle:')) {
        const [cx, cy, r] = part.slice(7).split(',');
        node = document.createElementNS(SVG_NS, 'circle');
        Object.entries({ cx, cy, r }).forEach(([k, v]) => node.setAttribute(k, v));
        node.setAttribute('fill', 'currentColor');
        node.setAttribute('stroke', 'none');
      } else {
        node = document.createElementNS(SVG_NS, 'path');
        node.setAttribute('d', part);
      }
      svg.appendChild(node);
    }
    return svg;
  }

  const { setText, setHidden, setDisabled, setAttr, patchChildren, drawnFrom } = zernyPatch;

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function button(className, text, title) {
    const node = el('button', className, text);
    node.type = 'button';
    if (title) node.title = title;
    return node;
  }

  const formatValue = (value) =>
    value === undefined || value === null || value === '' ? '-' : String(value);

  function formatTime(seconds) {
    const value = Number(seconds);
    if (!value) return '-';
    return new Date(value * 1000).toLocaleString();
  }

  const nowSeconds = () => Math.floor(Date.now() / 1000);

  function focusPairingField() {
    els.pairingCode.focus();
    els.pairingCode.scrollIntoView({ behavior: 'smooth', block: 'center' });
  }

  const recentItems = () =>
    (state.preferences && Array.isArray(state.preferences.recentConnections)
      ? state.preferences.recentConnections : []);

  function displayNameForHost(hostNodeId, recent = recentItems()) {
    const entry = recent.find((item) => item.hostNodeId === hostNodeId);
    return entry && entry.displayName ? entry.displayName : UNNAMED_HOST;
  }

  // ---- toasts and modals -----------------------------------------------------------------------

  function showToast(message, kind = 'info') {
    if (!message) return;
    const toast = el('div', `toast is-${kind}`, message);
    els.toastContainer.appendChild(toast);
    requestAnimationFrame(() => toast.classList.add('is-visible'));
    setTimeout(() => {
      toast.classList.remove('is-visible');
      setTimeout(() => toast.remove(), TOAST_FADE_MS);
    }, TOAST_VISIBLE_MS);
  }

  const isOpen = (modal) => !modal.hidden;
  function showErrorModal() { els.errorModal.hidden = false; }
  function hideErrorModal() { els.errorModal.hidden = true; }

  function closeRenameModal() {
    els.renameModal.hidden = true;
    renameTarget = null;
  }

  function closeConfirmModal() {
    els.confirmModal.hidden = true;
    confirmAction = null;
  }

  function closeDiagnosticModal() { els.diagnosticModal.hidden = true; }

  // ---- status and progress ---------------------------------------------------------------------

  function pageStatus(phase) { return { phase }; }

  function connectingStatus(message, detail) {
    return { phase: 'connecting', message, detail, connectionStartedAt: nowSeconds() };
  }

  function setButtonLoading(target, loading, label) {
    const labelEl = target.querySelector('.btn-label') || target;
    if (target.dataset.defaultLabel === undefined) {
      target.dataset.defaultLabel = labelEl.textContent.trim();
    }
    target.classList.toggle('is-loading', loading);
    setAttr(target, 'aria-busy', loading ? 'true' : 'false');
    setText(labelEl, loading ? label : target.dataset.defaultLabel);
  }

  function updateConnectButton(status) {
    const phase = status ? status.phase : null;
    if (state.recentConnectingHost) {
      setButtonLoading(els.connectBtn, false);
      setDisabled(els.connectBtn, true);
    } else if (phase === 'connecting' || phase === 'reconnecting') {
      setButtonLoading(els.connectBtn, true, TEXT.connecting);
      setDisabled(els.connectBtn, true);
    } else {
      setButtonLoading(els.connectBtn, false);
      setDisabled(els.connectBtn, false);
    }
  }

  function updateConnectionProgress(status) {
    const current = status || {};
    const connecting = current.phase === 'connecting';
    setHidden(els.connectProgress, !connecting);
    if (!connecting) {
      state.connectionStartedAtMs = null;
      return;
    }
    const startedAt = Number(current.connectionStartedAt);
    if (startedAt > 0) {
      state.connectionStartedAtMs = startedAt * 1000;
    } else if (state.connectionStartedAtMs === null) {
      state.connectionStartedAtMs = Date.now();
    }
    const elapsed = Math.max(0, Math.floor((Date.now() - state.connectionStartedAtMs) / 1000));
    setText(els.connectProgressTitle, current.message == null ? '' : String(current.message));
    setText(els.connectProgressDetail, current.detail == null ? '' : String(current.detail));
    setText(els.connectElapsed, `${elapsed} 秒`);

    if (elapsed < SLOW_HINT_SECONDS) {
      setHidden(els.connectSlowHint, true);
      setText(els.connectSlowHint, '');
    } else {
      setHidden(els.connectSlowHint, false);
      setText(els.connectSlowHint, elapsed < SLOWER_HINT_SECONDS ? TEXT.slowHint : TEXT.slowerHint);
    }

    setDisabled(els.cancelConnectBtn, state.cancelRequested);
    setText(els.cancelConnectBtn, state.cancelRequested ? TEXT.cancelling : TEXT.cancelLabel);
  }

  function applyStatus(status) {
    const current = status && typeof status === 'object' ? status : pageStatus('idle');
    const previous = state.lastPhase;
    state.lastStatus = current;
    state.lastPhase = current.phase || null;

    if (current.phase === 'connected' && previous && previous !== 'connected') {
      showToast(TEXT.ready, 'success');
    } else if (current.phase === 'reconnecting' && previous === 'connected') {
      showToast(TEXT.interrupted, 'warning');
    }
    updateConnectionProgress(current);
    updateConnectButton(current);
  }

  async function refreshSessions() {
    try {
      const sessions = await invoke('get_viewer_sessions');
      renderConnectionList(sessions, recentItems());
    } catch (_) {
      // The list stays as it was; the next poll reads it again.
    }
  }

  async function refreshStatus() {
    let status;
    try {
      status = await invoke('get_viewer_status');
    } catch (_) {
      applyStatus(pageStatus('error'));
      return null;
    }
    applyStatus(status);
    await refreshSessions();
    return status;
  }

  function startPolling() {
    if (state.timer !== null) clearInterval(state.timer);
    state.timer = setInterval(refreshStatus, POLL_INTERVAL_MS);
  }

  function readPort() {
    const port = parseInt(els.portInput.value, 10);
    return Number.isNaN(port) ? DEFAULT_PORT : port;
  }

  // The first "ZR1." followed by URL-safe Base64; without one, the trimmed text as it is.
  function extractPairingCode(text) {
    const source = String(text ?? '');
    const match = source.match(/ZR1\.[A-Za-z0-9_-]+/);
    return match ? match[0] : source.trim();
  }

  const isCancellation = (text) => state.cancelRequested || text.includes(TEXT.cancelled);

  async function connect() {
    const code = extractPairingCode(els.pairingCode.value.trim());
    els.pairingCode.value = code;
    if (!code) {
      applyStatus(pageStatus('error'));
      showToast('请复制显微镜端生成的完整连接码，然后粘贴到输入框中。', 'warning');
      els.pairingCode.focus();
      return;
    }
    setButtonLoading(els.connectBtn, true, TEXT.connecting);
    els.connectBtn.disabled = true;
    state.cancelRequested = false;
    applyStatus(connectingStatus(TEXT.validatingTitle, TEXT.validatingDetail));
    try {
      await runConnect('connect_viewer', {
        pairingCode: code,
        preferredPort: readPort(),
        autoOpenRemote: true,
      });
    } finally {
      state.cancelRequested = false;
      await refreshSessions();
    }
  }

  // Runs one connect command and shows its outcome: the new status, the page's idle state after a
  // cancel, or the failure dialog.
  async function runConnect(command, args) {
    try {
      applyStatus(await invoke(command, args));
      await refreshPreferences();
    } catch (error) {
      if (isCancellation(errorText(error))) {
        applyStatus(pageStatus('idle'));
      } else {
        applyStatus(pageStatus('error'));
        showErrorModal();
      }
    }
  }

  async function cancelConnection() {
    if (state.cancelRequested) return;
    state.cancelRequested = true;
    updateConnectionProgress(state.lastStatus);
    try {
      const cancelled = await invoke('cancel_viewer_connection');
      if (cancelled === true) {
        state.recentConnectingHost = null;
        applyStatus(pageStatus('idle'));
        showToast('已取消本次连接。');
      } else {
        state.cancelRequested = false;
        updateConnectionProgress(state.lastStatus);
      }
    } catch (error) {
      state.cancelRequested = false;
      updateConnectionProgress(state.lastStatus);
      showToast(`取消连接失败：${errorText(error)}`, 'warning');
    }
  }

  // ---- pairing-code input ----------------------------------------------------------------------

  async function pastePairingCode() {
    let text;
    try {
      text = await navigator.clipboard.readText();
    } catch (_) {
      applyStatus(pageStatus('error'));
      return;
    }
    if (!text) return;
    els.pairingCode.value = extractPairingCode(text);
    els.pairingCode.focus();
    showToast('已从剪贴板读取连接码，可以开始连接。');
  }

  async function readPairingCodeFile(file) {
    if (!file) return;
    try {
      if (String(file.type || '').startsWith('image/')) {
        throw new Error('图片导入已取消，请改用连接文件或剪贴板粘贴');
      }
      const code = extractPairingCode(await file.text());
      if (!code.startsWith('ZR1.')) {
        throw new Error('文件中没有找到以 ZR1. 开头的连接码');
      }
      els.pairingCode.value = code;
      showToast('连接码已导入，可以开始连接。');
      els.pairingCode.focus();
    } catch (error) {
      showToast(`导入失败：${errorText(error)}`, 'warning');
    }
  }

  // ---- connection list -------------------------------------------------------------------------

  function closeAllMenus() {
    for (const menu of els.connectionList.querySelectorAll('.conn-dropdown.is-open')) {
      menu.classList.remove('is-open');
    }
  }

  function buildMenu(items) {
    const menu = el('div', 'conn-dropdown');
    menu.setAttribute('role', 'menu');
    for (const { label, iconName, danger, action } of items) {
      const item = button(`conn-dropdown-item has-icon${danger ? ' is-danger' : ''}`);
      item.setAttribute('role', 'menuitem');
      item.append(icon(iconName, 14), el('span', '', label));
      item.addEventListener('click', (event) => {
        event.stopPropagation();
        closeAllMenus();
        action();
      });
      menu.appendChild(item);
    }
    return menu;
  }

  function buildMoreButton(menu) {
    const more = button('conn-more-btn', undefined, '更多操作');
    more.setAttribute('aria-label', '更多操作');
    more.setAttribute('aria-haspopup', 'menu');
    more.appendChild(icon('dots', 16));
    more.addEventListener('click', (event) => {
      event.stopPropagation();
      // The menu beside the button now: a patched row keeps its first listeners.
      const shownMenu = more.parentElement ? more.parentElement.querySelector('.conn-dropdown') : menu;
      const wasOpen = shownMenu.classList.contains('is-open');
      closeAllMenus();
      if (!wasOpen) shownMenu.classList.add('is-open');
    });
    return more;
  }

  function buildConnDetail(session) {
    const detail = el('div', 'conn-detail');
    const list = el('dl', 'kv-list');
    const proxyUrl = formatValue(session.proxyUrl);
    const rows = [
      ['状态', formatValue(session.phaseLabel)],
      ['连接方式', formatValue(session.transportKind)],
      ['本地端口', formatValue(session.port)],
      ['本地地址', proxyUrl],
      ['远程主机', formatValue(session.hostNodeId)],
      ['连接详情', formatValue(session.transportDetail)],
      ['自动恢复', `${session.reconnectCount ?? 0} 次`],
      ['最近检查', formatTime(session.lastHealthCheck)],
      ['错误信息', formatValue(session.error)],
    ];
    for (const [label, value] of rows) {
      const row = el('div', 'kv-row');
      const term = el('dt', '', label);
      const data = el('dd', '', value);
      if (label === '本地地址') {
        if (proxyUrl !== '-') {
          data.classList.add('is-copyable');
          data.title = '点击复制';
        }
        // The address shown at the click: a patched row keeps this listener.
        data.addEventListener('click', async () => {
          const shownUrl = data.textContent;
          if (shownUrl === '-') return;
          try {
            await navigator.clipboard.writeText(shownUrl);
            showToast('本地地址已复制。', 'success');
          } catch (_) {
            showToast('复制失败。', 'warning');
          }
        });
      }
      row.append(term, data);
      list.appendChild(row);
    }
    detail.appendChild(list);
    return detail;
  }

  // A row of the connection list, built from what the list is drawn from (`view`): the recent
  // records, the expanded hosts, the host whose quick connect runs. Its listeners read the page's
  // state at the click.
  function buildConnectionRow(data, kind, view) {
    const hostNodeId = data.hostNodeId;
    const row = el('div', 'connection-item');
    row.dataset.hostNodeId = hostNodeId == null ? '' : String(hostNodeId);
    const info = el('div', 'conn-info');
    const actions = el('div', 'conn-actions');

    if (kind === 'active') {
      const name = displayNameForHost(hostNodeId, view.recent);
      const connected = data.phase === 'connected';
      row.classList.add('is-active', 'is-expandable');
      row.appendChild(el('span', 'conn-accent'));
      const iconBox = el('span', 'conn-icon');
      iconBox.appendChild(el('span', `conn-dot ${connected ? 'is-ok' : 'is-warn'}`));
      row.appendChild(iconBox);
      info.append(
        el('div', 'conn-name', name),
        el('div', 'conn-meta', `${formatValue(data.phaseLabel)} · ${data.transportKind || '连接已建立'}`),
      );

      const open = button('conn-primary-btn', '打开远程页');
      open.disabled = !connected;
      open.addEventListener('click', () => {
        invoke('open_remote_window_for_host', { hostNodeId }).catch(() => {});
      });
      const disconnect = button('conn-disconnect-btn', '断开', '断开该主机的连接');
      disconnect.addEventListener('click', async () => {
        try {
          await invoke('disconnect_viewer_host', { hostNodeId });
        } catch (_) {
          return;
        }
        await Promise.all([refreshSessions(), refreshStatus()]);
      });
      const menu = buildMenu([
        { label: '检查连接', iconName: 'pulse', action: () => checkHostConnection(hostNodeId) },
        { label: '一键诊断', iconName: 'wrench', action: () => runHostDiagnostics(hostNodeId) },
        {
          label: '重命名',
          iconName: 'pencil',
          action: () => openRenameModal({ hostNodeId, displayName: displayNameForHost(hostNodeId) }),
        },
      ]);
      actions.append(open, disconnect, buildMoreButton(menu), menu);
      row.append(info, actions);

      row.addEventListener('click', (event) => {
        if (event.target.closest('button, input, a, .conn-detail')) return;
        if (state.expandedHosts.has(hostNodeId)) state.expandedHosts.delete(hostNodeId);
        else state.expandedHosts.add(hostNodeId);
        renderConnectionList(state.activeSessions, recentItems());
      });
      if (view.expandedHosts.includes(hostNodeId)) row.appendChild(buildConnDetail(data));
      return row;
    }

    const iconBox = el('span', 'conn-icon');
    iconBox.appendChild(icon('screen', 22));
    row.appendChild(iconBox);
    const port = data.lastPort === undefined || data.lastPort === null ? '-' : data.lastPort;
    const transport = data.lastTransportKind == null ? '已记录' : data.lastTransportKind;
    info.append(
      el('div', 'conn-name', formatValue(data.displayName)),
      el('div', 'conn-meta', `${formatTime(data.lastConnectedAt)} · 端口 ${port} · ${transport}`),
    );

    const main = data.quickConnectAvailable
      ? button('conn-primary-btn', '连接', '使用受 Windows 保护的连接码快速连接')
      : button('conn-primary-btn is-reconnect', '重新粘贴', '此记录创建于快速连接功能启用前，请重新粘贴连接码连接一次');
    if (view.connectingHost !== null && view.connectingHost === hostNodeId) {
      setButtonLoading(main, true, TEXT.connecting);
      main.disabled = true;
    }
    // The record as the list holds it at the click: a patched row keeps these listeners.
    const current = () => recentItems().find((item) => item.hostNodeId === hostNodeId) || data;
    main.addEventListener('click', () => connectRecent(current(), main));
    const menu = buildMenu([
      { label: '重命名', iconName: 'pencil', action: () => openRenameModal(current()) },
      { label: '删除', iconName: 'trash', danger: true, action: () => removeRecent(current()) },
    ]);
    actions.append(main, buildMoreButton(menu), menu);
    row.append(info, actions);
    return row;
  }

  // A row is the same row across polls while it shows the same host the same way (connected or
  // recent); the empty state is one of its own.
  function rowKey(node) {
    if (!node.classList.contains('connection-item')) return 'empty';
    return `${node.classList.contains('is-active') ? 'active' : 'recent'}:${node.dataset.hostNodeId}`;
  }

  function buildEmptyState() {
    const empty = el('div', 'empty-state');
    const iconBox = el('div', 'empty-icon');
    iconBox.appendChild(icon('screen', 34));
    empty.append(iconBox, el('p', '', '粘贴连接码开始连接设备'));
    return empty;
  }

  function renderConnectionList(sessions, recentList) {
    state.activeSessions = Array.isArray(sessions) ? sessions : [];
    const recent = Array.isArray(recentList) ? recentList : [];

    const openMenu = els.connectionList.querySelector('.conn-dropdown.is-open');
    const openHost = openMenu ? openMenu.closest('.connection-item').dataset.hostNodeId : null;

    const activeHosts = new Set(state.activeSessions.map((s) => s.hostNodeId));
    for (const host of [...state.expandedHosts]) {
      if (!activeHosts.has(host)) state.expandedHosts.delete(host);
    }
    for (const host of [...state.hostDiagnostics.keys()]) {
      if (!activeHosts.has(host)) state.hostDiagnostics.delete(host);
    }

    drawConnectionList(state.activeSessions, recent, [...state.expandedHosts], state.recentConnectingHost, openHost);
  }

  // The list, the counts beside it and its clear button, from what it is given alone.
  const drawConnectionList = drawnFrom((sessions, recent, expandedHosts, connectingHost, openHost) => {
    const view = { recent, expandedHosts, connectingHost };
    const activeHosts = new Set(sessions.map((s) => s.hostNodeId));
    const online = sessions.length;
    setText(els.onlineBadge, `${online} 个在线`);
    els.onlineBadge.classList.toggle('has-online', online > 0);
    setText(els.overviewOnline, String(online));
    setText(els.overviewSaved, String(recent.length));

    const rows = sessions.map((session) => buildConnectionRow(session, 'active', view));
    for (const item of recent) {
      if (!activeHosts.has(item.hostNodeId)) rows.push(buildConnectionRow(item, 'recent', view));
    }

    if (openHost !== null) {
      const row = rows.find((r) => r.dataset.hostNodeId === openHost);
      if (row) row.querySelector('.conn-dropdown').classList.add('is-open');
    }
    patchChildren(els.connectionList, rows.length === 0 ? [buildEmptyState()] : rows, rowKey);
    setDisabled(els.clearRecentBtn, rows.length === 0 || recent.length === 0);
  });

  // ---- quick connect ---------------------------------------------------------------------------

  async function connectRecent(item, trigger) {
    if (!item.quickConnectAvailable) {
      showToast('此历史记录需要重新粘贴连接码连接一次，之后即可使用快速连接。', 'warning');
      focusPairingField();
      return;
    }
    state.recentConnectingHost = item.hostNodeId;
    state.cancelRequested = false;
    trigger.disabled = true;
    setButtonLoading(trigger, true, TEXT.connecting);
    applyStatus(connectingStatus(TEXT.quickTitle, TEXT.quickDetail));
    try {
      await runConnect('connect_recent_viewer', { hostNodeId: item.hostNodeId });
    } finally {
      state.cancelRequested = false;
      state.recentConnectingHost = null;
      // The connect button was held back for the quick connect; free it at once.
      updateConnectButton(state.lastStatus);
      await refreshSessions();
      await refreshPreferences();
    }
  }

  // ---- rename, remove, clear -------------------------------------------------------------------

  function openRenameModal(item) {
    renameTarget = item;
    els.renameModalMessage.textContent = '为此连接设置一个便于识别的名称。';
    els.renameInput.value = item.displayName || UNNAMED_HOST;
    els.renameModal.hidden = false;
    els.renameInput.focus();
    els.renameInput.select();
  }

  async function saveRenameModal() {
    if (!renameTarget) return;
    const name = els.renameInput.value.trim();
    if (!name) {
      els.renameModalMessage.textContent = '连接名称不能为空。';
      els.renameInput.focus();
      return;
    }
    els.renameModalSave.disabled = true;
    try {
      const preferences = await invoke('rename_recent_connection', {
        hostNodeId: renameTarget.hostNodeId,
        displayName: name,
      });
      renderPreferences(preferences);
      closeRenameModal();
      showToast('设备名称已更新。', 'success');
    } catch (error) {
      els.renameModalMessage.textContent = `重命名失败：${errorText(error)}`;
      els.renameInput.focus();
    } finally {
      els.renameModalSave.disabled = false;
    }
  }

  function openConfirmModal(title, message, confirmLabel, action) {
    els.confirmModalTitle.textContent = title;
    els.confirmModalMessage.textContent = message;
    els.confirmModalConfirm.textContent = confirmLabel || '确认';
    confirmAction = action;
    els.confirmModal.hidden = false;
    els.confirmModalCancel.focus();
  }

  async function runConfirmedAction() {
    const action = confirmAction;
    closeConfirmModal();
    if (!action) return;
    try {
      await action();
    } catch (error) {
      showToast(`操作失败：${errorText(error)}`, 'warning');
    }
  }

  function removeRecent(item) {
    const name = formatValue(item.displayName);
    openConfirmModal('删除连接记录', `确定删除“${name}”的连接记录吗？`, '删除', async () => {
      const preferences = await invoke('remove_recent_connection', { hostNodeId: item.hostNodeId });
      renderPreferences(preferences);
      els.diagnosticResult.textContent = '设备记录已删除。';
    });
  }

  function clearRecentConnections() {
    openConfirmModal('清空最近连接', '确定清空全部最近连接记录吗？', '清空', async () => {
      const preferences = await invoke('clear_recent_connections');
      renderPreferences(preferences);
      els.diagnosticResult.textContent = '最近连接记录已清空。';
    });
  }

  // ---- check and diagnosis ---------------------------------------------------------------------

  const CHECK_LABELS = { ok: '通过', warn: '待确认' };

  function renderDiagnosticModal(hostNodeId) {
    const record = state.hostDiagnostics.get(hostNodeId);
    if (!record) return;
    els.diagnosticModalTitle.textContent = `${displayNameForHost(hostNodeId)} · 连接诊断`;
    els.diagnosticModalMessage.textContent = `远程主机：${hostNodeId}`;
    els.diagnosticModalResult.textContent = record.result;
    const rows = [];
    for (const check of record.checks || []) {
      const status = String(check.status ?? '');
      const row = el('div', 'diagnostic-check');
      // The status names a style class; anything that is not a plain word gets none.
      if (/^[A-Za-z0-9_-]+$/.test(status)) row.classList.add(`is-${status}`);
      row.append(
        el('span', 'diagnostic-check-name', formatValue(check.name)),
        el('span', 'diagnostic-check-status', CHECK_LABELS[status] || '失败'),
        el('span', 'diagnostic-check-detail', check.detail == null ? '' : String(check.detail)),
      );
      rows.push(row);
    }
    els.diagnosticModalChecks.replaceChildren(...rows);
  }

  function openDiagnosticModal(hostNodeId) {
    renderDiagnosticModal(hostNodeId);
    els.diagnosticModal.hidden = false;
    els.diagnosticModalClose.focus();
  }

  async function checkHostConnection(hostNodeId) {
    state.hostDiagnostics.set(hostNodeId, { result: '正在检查连接信息和远程服务...', checks: null });
    openDiagnosticModal(hostNodeId);
    try {
      await invoke('check_viewer_connection', { hostNodeId });
      state.hostDiagnostics.set(hostNodeId, {
        result: '检查通过：连接信息有效，远程服务可以正常响应。', checks: null,
      });
      renderDiagnosticModal(hostNodeId);
      showToast('检查通过：远程服务响应正常。', 'success');
    } catch (error) {
      state.hostDiagnostics.set(hostNodeId, { result: `检查失败：${errorText(error)}`, checks: null });
      renderDiagnosticModal(hostNodeId);
      showToast('连接检查失败，请查看诊断弹窗。', 'warning');
    }
  }

  async function runHostDiagnostics(hostNodeId) {
    state.hostDiagnostics.set(hostNodeId, {
      result: '正在检查本地代理、远程认证和传输路径...', checks: null,
    });
    openDiagnosticModal(hostNodeId);
    try {
      const reply = await invoke('run_viewer_diagnostics', { hostNodeId });
      const checks = Array.isArray(reply) ? reply : [];
      const allOk = checks.every((check) => check.status === 'ok');
      state.hostDiagnostics.set(hostNodeId, {
        result: allOk ? '诊断完成：当前连接链路正常。' : '诊断完成：请根据失败或待确认项目处理连接问题。',
        checks,
      });
      renderDiagnosticModal(hostNodeId);
      if (allOk) showToast('一键诊断完成，连接链路正常。', 'success');
      else showToast('一键诊断完成，请查看诊断弹窗。', 'warning');
    } catch (error) {
      state.hostDiagnostics.set(hostNodeId, { result: `诊断失败：${errorText(error)}`, checks: null });
      renderDiagnosticModal(hostNodeId);
      showToast('一键诊断失败，请查看诊断弹窗。', 'warning');
    }
  }

  // ---- settings --------------------------------------------------------------------------------

  function updateIpv4Toggle() {
    setText(els.toggleIpv4, state.ipv4Only ? '优先 IPv4' : '自动网络');
    els.toggleIpv4.classList.toggle('is-on', state.ipv4Only);
  }

  function renderPreferences(preferences) {
    state.preferences = preferences && typeof preferences === 'object' ? preferences : null;
    const prefs = state.preferences || {};
    if (prefs.defaultPort !== undefined && prefs.defaultPort !== null && prefs.defaultPort !== 0) {
      els.portInput.value = String(prefs.defaultPort);
    }
    state.ipv4Only = prefs.ipv4Only === true;
    updateIpv4Toggle();
    renderConnectionList(state.activeSessions, recentItems());
  }

  async function refreshPreferences() {
    try {
      renderPreferences(await invoke('get_viewer_preferences'));
    } catch (_) {
      // The page keeps what it showed.
    }
  }

  async function savePreferences(partial = {}) {
    const args = {
      defaultPort: partial.defaultPort !== undefined ? partial.defaultPort : readPort(),
      autoOpenRemote: true,
      ipv4Only: partial.ipv4Only !== undefined ? partial.ipv4Only : state.ipv4Only,
    };
    try {
      renderPreferences(await invoke('save_viewer_preferences', args));
      return true;
    } catch (error) {
      els.diagnosticResult.textContent = `保存设置失败：${errorText(error)}`;
      return false;
    }
  }

  async function savePort() {
    if (await savePreferences({ defaultPort: readPort() })) {
      els.diagnosticResult.textContent = '首选端口已保存，重新连接后生效（被占用时自动顺延）。';
    }
  }

  async function toggleIpv4() {
    state.ipv4Only = !state.ipv4Only;
    updateIpv4Toggle();
    if (await savePreferences({ ipv4Only: state.ipv4Only })) {
      els.diagnosticResult.textContent = '网络模式已保存，重新连接后生效。';
    }
  }

  async function copyDiagnostics() {
    try {
      const report = await invoke('get_viewer_diagnostics');
      await navigator.clipboard.writeText(report == null ? '' : String(report));
      els.diagnosticResult.textContent = '诊断信息已复制，可直接发给技术支持。';
    } catch (error) {
      els.diagnosticResult.textContent = `复制诊断信息失败：${errorText(error)}`;
    }
  }

  async function exportDiagnostics() {
    try {
      const path = await invoke('export_viewer_diagnostics');
      els.diagnosticResult.textContent = '诊断文件已导出。';
      els.diagnosticPath.textContent = `保存位置：${formatValue(path)}`;
    } catch (error) {
      els.diagnosticResult.textContent = `导出诊断文件失败：${errorText(error)}`;
    }
  }

  // ---- wiring ----------------------------------------------------------------------------------

  function bindUi() {
    const windowCommand = (command) => () => { invoke(command).catch(() => {}); };
    els.btnMinimize.addEventListener('click', windowCommand('minimize_window'));
    els.btnMaximize.addEventListener('click', windowCommand('toggle_maximize_window'));
    els.btnClose.addEventListener('click', windowCommand('close_window'));

    els.connectBtn.addEventListener('click', () => { connect(); });
    els.pairingCode.addEventListener('input', () => {
      const code = extractPairingCode(els.pairingCode.value);
      if (code && code !== els.pairingCode.value.trim()) els.pairingCode.value = code;
    });
    els.pairingCode.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        connect();
      }
    });
    els.pairingCode.addEventListener('dragover', (event) => {
      event.preventDefault();
      els.pairingCode.classList.add('is-dragging');
    });
    els.pairingCode.addEventListener('dragleave', () => els.pairingCode.classList.remove('is-dragging'));
    els.pairingCode.addEventListener('drop', (event) => {
      event.preventDefault();
      els.pairingCode.classList.remove('is-dragging');
      const files = event.dataTransfer ? event.dataTransfer.files : null;
      if (files && files.length > 0) readPairingCodeFile(files[0]);
    });
    els.pasteBtn.addEventListener('click', () => { pastePairingCode(); });
    els.importBtn.addEventListener('click', () => els.importInput.click());
    els.importInput.addEventListener('change', async () => {
      const file = els.importInput.files && els.importInput.files[0];
      await readPairingCodeFile(file);
      els.importInput.value = '';
    });
    els.cancelConnectBtn.addEventListener('click', () => { cancelConnection(); });

    els.clearRecentBtn.addEventListener('click', clearRecentConnections);
    document.addEventListener('click', closeAllMenus);

    els.portInput.addEventListener('change', () => { savePort(); });
    els.toggleIpv4.addEventListener('click', () => { toggleIpv4(); });
    els.copyDiagnosticsBtn.addEventListener('click', () => { copyDiagnostics(); });
    els.exportDiagnosticsBtn.addEventListener('click', () => { exportDiagnostics(); });

    els.errorModalClose.addEventListener('click', hideErrorModal);
    els.errorModalRetry.addEventListener('click', () => {
      hideErrorModal();
      focusPairingField();
    });
    els.renameModalCancel.addEventListener('click', closeRenameModal);
    els.renameModalSave.addEventListener('click', () => { saveRenameModal(); });
    els.renameInput.addEventListener('keydown', (event) => {
      // An Enter that confirms an input-method candidate is not a save.
      if (event.key === 'Enter' && !event.isComposing) {
        event.preventDefault();
        saveRenameModal();
      }
    });
    els.diagnosticModalClose.addEventListener('click', closeDiagnosticModal);
    els.confirmModalCancel.addEventListener('click', closeConfirmModal);
    els.confirmModalConfirm.addEventListener('click', () => { runConfirmedAction(); });

    const closeOnOverlay = (modal, close) => {
      modal.addEventListener('click', (event) => { if (event.target === modal) close(); });
    };
    closeOnOverlay(els.errorModal, hideErrorModal);
    closeOnOverlay(els.diagnosticModal, closeDiagnosticModal);
    closeOnOverlay(els.confirmModal, closeConfirmModal);

    document.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape') return;
      if (isOpen(els.errorModal)) hideErrorModal();
      if (isOpen(els.renameModal)) closeRenameModal();
      if (isOpen(els.diagnosticModal)) closeDiagnosticModal();
      if (isOpen(els.confirmModal)) closeConfirmModal();
    });
  }

  function registerEvents() {
    const api = window.__ZERNY__;
    if (!api || !api.event || typeof api.event.listen !== 'function') return;
    api.event.listen('viewer-deep-link-start', () => {
      state.cancelRequested = false;
      applyStatus(connectingStatus(TEXT.validatingTitle, TEXT.validatingDetail));
    });
    api.event.listen('viewer-deep-link-error', () => {
      applyStatus(pageStatus('error'));
      showErrorModal();
    });
    api.event.listen('viewer-preferences-changed', () => { refreshPreferences(); });
  }

  async function bootstrap() {
    bindUi();
    if (!hasApi()) {
      renderPreferences({ defaultPort: DEFAULT_PORT, ipv4Only: false, recentConnections: [] });
      applyStatus(pageStatus('idle'));
      return;
    }
    startPolling();
    await refreshPreferences();
    await refreshStatus();
  }

  registerEvents();
  bootstrap();
})();
