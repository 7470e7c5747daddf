// Remote window: one tab per connected host, the selected host's web interface in the frame, the
// keep-in-recent and close dialogs, and the download panel that the program drives through
// window.__zernyDownloads. Every text that comes from the program is set as text or escaped.
'use strict';

const REFRESH_INTERVAL_MS = 1200;
const TOAST_VISIBLE_MS = 2800;
const TOAST_REMOVE_DELAY_MS = 300;
const SHELL_MISSING_TEXT = 'shell runtime is not available';

const state = {
  sessions: [],
  preferences: null,
  downloads: [],
  currentHostId: '',
  currentUrl: '',
  recentPromptHost: null,
  confirmAction: null,
  confirmCancelAction: null,
  timer: null,
};

const els = {
  tabbar: document.getElementById('remote-tabbar'),
  frame: document.getElementById('remote-frame'),
  btnDownloads: document.getElementById('btn-downloads'),
  downloadBadge: document.getElementById('download-badge'),
  btnMinimize: document.getElementById('btn-minimize'),
  btnMaximize: document.getElementById('btn-maximize'),
  btnClose: document.getElementById('btn-close'),
  downloadPanel: document.getElementById('download-panel'),
  downloadClear: document.getElementById('download-clear'),
  downloadPanelClose: document.getElementById('download-panel-close'),
  downloadList: document.getElementById('download-list'),
  confirmModal: document.getElementById('confirm-modal'),
  confirmTitle: document.getElementById('confirm-modal-title'),
  confirmMessage: document.getElementById('confirm-modal-message'),
  confirmInputWrap: document.getElementById('confirm-modal-input-wrap'),
  confirmInputLabel: document.getElementById('confirm-modal-input-label'),
  confirmInput: document.getElementById('confirm-modal-input'),
  confirmCancel: document.getElementById('confirm-modal-cancel'),
  confirmConfirm: document.getElementById('confirm-modal-confirm'),
  toastContainer: document.getElementById('toast-container'),
};

// ---------------------------------------------------------------------------------------------
// Shell API

function hasShellApi() {
  return Boolean(window.__ZERNY__ && typeof window.__ZERNY__.invoke === 'function');
}

function invoke(command, args = {}) {
  if (!hasShellApi()) return Promise.reject(SHELL_MISSING_TEXT);
  try {
    return Promise.resolve(window.__ZERNY__.invoke(command, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

// The text of a rejection; the shell rejects with a string, a web view may wrap it in an Error.
function rejectionText(err) {
  if (err === undefined || err === null) return '';
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message || '';
  if (typeof err === 'object' && typeof err.message === 'string') return err.message;
  return String(err);
}

function failureText(err) {
  return rejectionText(err) || 'unknown error';
}

// ---------------------------------------------------------------------------------------------
// Toasts

function showToast(message, type = 'info') {
  if (!message) return;
  const toast = document.createElement('div');
  toast.className = `toast is-${type}`;
  toast.textContent = message;
  els.toastContainer.append(toast);
  requestAnimationFrame(() => toast.classList.add('is-visible'));
  setTimeout(() => {
    toast.classList.remove('is-visible');
    setTimeout(() => toast.remove(), TOAST_REMOVE_DELAY_MS);
  }, TOAST_VISIBLE_MS);
}

// ---------------------------------------------------------------------------------------------
// Hosts, tabs and the frame

function isShownSession(session) {
  return session.phase === 'connected' || session.phase === 'reconnecting';
}

function sessionHostId(session) {
  return typeof session.hostNodeId === 'string' ? session.hostNodeId : '';
}

function findSession(hostId) {
  if (!hostId) return null;
  return state.sessions.find((s) => sessionHostId(s) === hostId) || null;
}

function getCurrentSession() {
  return findSession(state.currentHostId);
}

function getDisplayName(hostId, preferences = state.preferences) {
  const recent = preferences && Array.isArray(preferences.recentConnections)
    ? preferences.recentConnections
    : [];
  const entry = recent.find((e) => e && e.hostNodeId === hostId);
  if (entry && typeof entry.displayName === 'string' && entry.displayName !== '') return entry.displayName;
  if (hostId) return hostId;
  return '远程显微镜';
}

// The proxy address with access=remote: an existing "access" pair takes the value and any
// further ones are dropped, else the pair is appended.
function withRemoteAccessParam(address) {
  let url;
  try {
    url = new URL(address);
  } catch {
    return address;
  }
  url.searchParams.set('access', 'remote');
  return url.toString();
}

// Only the host's own proxy on loopback may fill the frame: plain http, 127.0.0.1, an explicit
// port, no credentials.
function isLoopbackProxyAddress(address) {
  let url;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  return url.protocol === 'http:' && url.hostname === '127.0.0.1' && url.port !== ''
    && url.username === '' && url.password === '';
}

// The window's address names the host its frame shows: the web view lets the frames under this
// page reach that host's proxy and no other.
function nameShownHost(hostId) {
  if (!hostId || new URLSearchParams(window.location.search).get('hostNodeId') === hostId) return;
  history.replaceState(history.state, '', `remote.html?hostNodeId=${encodeURIComponent(hostId)}&promptRecent=0`);
}

function loadRemoteFrame(address) {
  if (typeof address !== 'string' || address === '') return;
  const next = withRemoteAccessParam(address);
  if (!isLoopbackProxyAddress(next)) return;
  if (next === state.currentUrl) return;
  state.currentUrl = next;
  nameShownHost(state.currentHostId);
  els.frame.src = next;
}

function blankFrame() {
  state.currentUrl = '';
  els.frame.src = 'about:blank';
}

function tabBadgeText(name) {
  const first = Array.from(name.trim())[0];
  return first || 'Z';
}

// A tab, built from what the bar is drawn from; its listeners read the page's state at the click.
function buildTab(session, currentHostId, preferences) {
  const hostId = sessionHostId(session);
  const name = getDisplayName(hostId, preferences);
  const reconnecting = session.phase === 'reconnecting';

  const tab = document.createElement('div');
  tab.className = hostId === currentHostId ? 'remote-tab is-active' : 'remote-tab';
  tab.tabIndex = 0;
  tab.setAttribute('role', 'button');
  tab.setAttribute('aria-label', `切换到 ${name}`);
  tab.dataset.hostId = hostId;

  const badge = document.createElement('span');
  badge.className = 'remote-tab-badge';
  badge.setAttribute('aria-hidden', 'true');
  badge.textContent = tabBadgeText(name);

  const label = document.createElement('span');
  label.className = 'remote-tab-label';
  label.textContent = name;
  label.title = name;

  const status = document.createElement('span');
  status.className = reconnecting ? 'remote-tab-status is-reconnecting' : 'remote-tab-status is-connected';
  status.textContent = reconnecting ? '恢复中' : '已连接';

  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'remote-tab-close';
  close.textContent = '×';
  close.setAttribute('aria-label', `断开 ${name}`);
  close.title = `断开 ${name}`;
  close.addEventListener('click', (event) => {
    event.stopPropagation();
    confirmDisconnect(hostId);
  });

  tab.append(badge, label, status, close);
  tab.addEventListener('click', () => setCurrentHost(hostId));
  tab.addEventListener('keydown', (event) => {
    if (event.target !== tab) return;
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      setCurrentHost(hostId);
    }
  });
  return tab;
}

const { setText, setHidden, patchChildren, drawnFrom } = zernyPatch;

const tabKey = (node) => (node.classList.contains('remote-tab') ? `tab:${node.dataset.hostId}` : 'empty');

// The tab bar, from what it is given alone.
const drawTabs = drawnFrom((shown, currentHostId, preferences) => {
  if (shown.length === 0) {
    const empty = document.createElement('div');
    empty.className = 'remote-tabbar-empty';
    empty.textContent = '暂无远程设备';
    patchChildren(els.tabbar, [empty], tabKey);
  } else {
    patchChildren(els.tabbar, shown.map((session) => buildTab(session, currentHostId, preferences)), tabKey);
  }
});

function renderTabs() {
  // The bar is rebuilt on every refresh; keep keyboard focus on the same host's tab.
  const focused = document.activeElement;
  const focusedHost = focused && focused.classList && focused.classList.contains('remote-tab')
    ? focused.dataset.hostId
    : null;

  const shown = state.sessions.filter(isShownSession);
  if (shown.length > 0 && (!state.currentHostId || !shown.some((s) => sessionHostId(s) === state.currentHostId))) {
    state.currentHostId = sessionHostId(shown[0]);
  }
  if (drawTabs(shown, state.currentHostId, state.preferences) && focusedHost !== null &&
      document.activeElement !== focused) {
    const again = Array.from(els.tabbar.children).find((t) => t.dataset.hostId === focusedHost);
    if (again) again.focus();
  }
  const current = shown.find((s) => sessionHostId(s) === state.currentHostId);
  if (current && current.proxyUrl) loadRemoteFrame(current.proxyUrl);
}

function setCurrentHost(hostId) {
  if (!hostId) return;
  state.currentHostId = hostId;
  const session = getCurrentSession();
  if (session && session.proxyUrl) {
    loadRemoteFrame(session.proxyUrl);
    document.title = `Zerny Viewer - ${getDisplayName(hostId)}`;
  }
  renderTabs();
}

// Resolves true when both replies arrived and were applied.
async function refreshRemoteState() {
  let sessions;
  let preferences;
  try {
    [sessions, preferences] = await Promise.all([
      invoke('get_viewer_sessions'),
      invoke('get_viewer_preferences'),
    ]);
  } catch (err) {
    showToast(`读取远程状态失败：${failureText(err)}`, 'warning');
    return false;
  }
  state.sessions = Array.isArray(sessions) ? sessions.filter((s) => s && typeof s === 'object') : [];
  state.preferences = preferences === undefined ? null : preferences;
  renderTabs();
  return true;
}

function selectAfterChange() {
  const keep = getCurrentSession();
  const next = keep || state.sessions.find(isShownSession);
  if (next) {
    setCurrentHost(sessionHostId(next));
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Dialog

function openConfirmModal({
  title,
  message,
  cancelLabel = '取消',
  confirmLabel = '确认',
  danger = true,
  inputLabel = '',
  inputValue = '',
  placeholder = '',
  onCancel = null,
  onConfirm = null,
}) {
  els.confirmTitle.textContent = title;
  els.confirmMessage.textContent = message;
  els.confirmCancel.textContent = cancelLabel;
  els.confirmConfirm.textContent = confirmLabel;
  const withInput = typeof inputLabel === 'string' && inputLabel !== '';
  els.confirmInputWrap.hidden = !withInput;
  if (withInput) {
    els.confirmInputLabel.textContent = inputLabel;
    els.confirmInput.value = inputValue;
    els.confirmInput.placeholder = placeholder;
  } else {
    els.confirmInput.value = '';
  }
  els.confirmConfirm.classList.toggle('btn-danger', danger);
  els.confirmConfirm.classList.toggle('btn-primary', !danger);
  state.confirmAction = onConfirm;
  state.confirmCancelAction = onCancel;
  els.confirmModal.hidden = false;
  if (withInput) {
    els.confirmInput.focus();
    els.confirmInput.select();
  } else {
    els.confirmCancel.focus();
  }
}

function closeConfirmModal() {
  els.confirmModal.hidden = true;
  state.confirmAction = null;
  state.confirmCancelAction = null;
  els.confirmInputWrap.hidden = true;
  els.confirmInput.value = '';
}

function isConfirmModalOpen() {
  return !els.confirmModal.hidden;
}

// Actions run after the dialog has closed, so another dialog may open while one still waits.
function runDialogAction(action, ...args) {
  if (typeof action !== 'function') return;
  Promise.resolve()
    .then(() => action(...args))
    .catch((err) => showToast(`操作失败：${failureText(err)}`, 'warning'));
}

function cancelConfirmModal() {
  const action = state.confirmCancelAction;
  closeConfirmModal();
  runDialogAction(action);
}

function acceptConfirmModal() {
  const action = state.confirmAction;
  const text = els.confirmInputWrap.hidden ? undefined : els.confirmInput.value;
  closeConfirmModal();
  runDialogAction(action, text);
}

function confirmDisconnect(hostId) {
  const name = getDisplayName(hostId);
  openConfirmModal({
    title: '断开远程设备',
    message: `确定断开“${name}”吗？`,
    confirmLabel: '断开连接',
    cancelLabel: '取消',
    danger: true,
    onConfirm: async () => {
      await invoke('disconnect_viewer_host', { hostNodeId: hostId });
      await refreshRemoteState();
      showToast(`已断开 ${name}。`, 'success');
      if (!selectAfterChange()) blankFrame();
    },
  });
}

function promptRecentConnection(hostId) {
  if (!hostId || state.recentPromptHost === hostId) return;
  state.recentPromptHost = hostId;
  openConfirmModal({
    title: '添加到最近连接？',
    message: '保存后可以直接从最近连接列表快速访问此显微镜。',
    inputLabel: '连接名称',
    inputValue: getDisplayName(hostId),
    placeholder: '例如：实验室显微镜',
    confirmLabel: '添加',
    cancelLabel: '暂不添加',
    danger: false,
    onConfirm: async (text) => {
      state.recentPromptHost = null;
      const name = (text || '').trim() || getDisplayName(hostId);
      const preferences = await invoke('rename_recent_connection', { hostNodeId: hostId, displayName: name });
      if (preferences !== undefined && preferences !== null) state.preferences = preferences;
      await refreshRemoteState();
      showToast(`已将 ${name} 添加到最近连接。`, 'success');
    },
    onCancel: async () => {
      state.recentPromptHost = null;
      const preferences = await invoke('remove_recent_connection', { hostNodeId: hostId });
      if (preferences !== undefined && preferences !== null) state.preferences = preferences;
      renderTabs();
    },
  });
}

function showRemoteCloseConfirmation() {
  const count = state.sessions.length;
  const message = count > 0
    ? `关闭窗口将断开当前 ${count} 个连接。也可以最小化窗口并保持连接。`
    : '关闭窗口将断开当前连接。也可以最小化窗口并保持连接。';
  openConfirmModal({
    title: '关闭远程窗口',
    message,
    cancelLabel: '最小化窗口',
    confirmLabel: '断开全部连接',
    danger: true,
    onCancel: () => invoke('minimize_window'),
    onConfirm: async () => {
      await invoke('disconnect_all_viewer_hosts');
      state.sessions = [];
      state.currentHostId = '';
      blankFrame();
      renderTabs();
    },
  });
}

// ---------------------------------------------------------------------------------------------
// Download panel

const DOWNLOAD_FIELDS_SKIPPED = new Set(['__proto__', 'constructor', 'prototype']);

function copyFields(record, fields, keepId) {
  for (const key of Object.keys(fields)) {
    if (DOWNLOAD_FIELDS_SKIPPED.has(key)) continue;
    if (keepId && key === 'id') continue;
    record[key] = fields[key];
  }
}

function isFieldObject(value) {
  return Boolean(value) && typeof value === 'object';
}

function addDownload(item) {
  if (!isFieldObject(item)) return;
  const match = state.downloads.find((record) =>
    (item.id !== undefined && item.id !== null && record.id === item.id)
    || (item.url && record.url && record.url === item.url && record.state === 'progressing'));
  if (match) {
    copyFields(match, item, true);
  } else {
    const record = {};
    copyFields(record, item, false);
    state.downloads.unshift(record);
  }
  if (item.state === 'progressing') showDownloadPanel(false);
  renderDownloads();
}

function updateDownload(id, fields) {
  const record = state.downloads.find((r) => r.id === id);
  if (record && isFieldObject(fields)) copyFields(record, fields, false);
  renderDownloads();
}

function updateDownloadByUrl(url, fields) {
  if (!url) return;
  const record = state.downloads.find((r) => r.url === url && r.state === 'progressing');
  if (!record) return;
  if (isFieldObject(fields)) copyFields(record, fields, false);
  renderDownloads();
}

function clearDownloadRecords() {
  state.downloads = state.downloads.filter((r) => r.state === 'progressing' || r.state === 'cancelling');
  renderDownloads();
}

function removeDownload(id) {
  state.downloads = state.downloads.filter((r) => r.id !== id);
  renderDownloads();
}

function cancelDownload(id) {
  const record = state.downloads.find((r) => r.id === id);
  if (!record || record.state !== 'progressing') return;
  record.state = 'cancelling';
  record.size = '正在取消';
  renderDownloads();
  invoke('cancel_viewer_download', { id }).catch((err) => {
    updateDownload(id, { state: 'failed', error: rejectionText(err) || '取消失败' });
  });
}

function openDownloadFolder(id) {
  const record = state.downloads.find((r) => r.id === id);
  if (!record || !record.savedPath) return;
  invoke('open_download_folder', { path: record.savedPath }).catch((err) => {
    showToast(`打开文件夹失败：${failureText(err)}`, 'warning');
  });
}

window.__zernyDownloads = Object.freeze({
  add: addDownload,
  update: updateDownload,
  updateByUrl: updateDownloadByUrl,
  clear: clearDownloadRecords,
});

function escapeHtml(value) {
  if (value === undefined || value === null) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#039;');
}

function formatDownloadSize(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '-';
  const KB = 1024;
  const MB = KB * 1024;
  const GB = MB * 1024;
  if (bytes >= GB) return `${(bytes / GB).toFixed(2)} GB`;
  if (bytes >= MB) return `${(bytes / MB).toFixed(2)} MB`;
  if (bytes >= KB) return `${(bytes / KB).toFixed(2)} KB`;
  return `${bytes} B`;
}

const KNOWN_DOWNLOAD_STATES = new Set(['progressing', 'cancelling', 'cancelled', 'completed', 'failed']);

// Any state the panel does not know is shown as a failure.
function downloadStateKey(record) {
  return KNOWN_DOWNLOAD_STATES.has(record.state) ? record.state : 'failed';
}

function downloadProgress(record) {
  return typeof record.progress === 'number' && Number.isFinite(record.progress) ? record.progress : 0;
}

function getDownloadStateLabel(record) {
  switch (downloadStateKey(record)) {
    case 'progressing': return `下载中 ${downloadProgress(record)}%`;
    case 'cancelling': return '正在取消';
    case 'cancelled': return '已取消';
    case 'completed': return '已完成';
    default: return '下载失败';
  }
}

function downloadSizeText(record) {
  if (typeof record.totalBytes === 'number' && record.totalBytes > 0 && typeof record.downloadedBytes === 'number') {
    return `${formatDownloadSize(record.downloadedBytes)} / ${formatDownloadSize(record.totalBytes)}`;
  }
  return record.size ? String(record.size) : '-';
}

const FILE_ICON = '<svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" '
  + 'stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">'
  + '<path d="M14 3.5H7a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8.5z"/>'
  + '<path d="M14 3.5v5h5"/><path d="M9 13h6M9 16.5h4"/></svg>';

function downloadItemMarkup(record) {
  const key = downloadStateKey(record);
  const id = escapeHtml(record.id);
  const name = escapeHtml(record.filename);
  const parts = [];
  if (key === 'progressing' && typeof record.totalBytes === 'number' && record.totalBytes > 0) {
    const width = Math.min(100, Math.max(0, downloadProgress(record)));
    parts.push(`<div class="download-progress"><span class="download-progress-bar" style="width: ${width}%"></span></div>`);
  }
  if (record.state === 'failed' && record.error) {
    const error = escapeHtml(record.error);
    parts.push(`<div class="download-error" title="${error}">${error}</div>`);
  }
  if (key === 'completed' && record.savedPath) {
    parts.push(`<button type="button" class="download-location" data-open-download="${id}">打开文件所在目录</button>`);
  }
  const action = key === 'progressing'
    ? `<button type="button" class="download-cancel" data-cancel-download="${id}" title="取消下载">取消</button>`
    : `<button type="button" class="download-remove" data-remove-download="${id}" title="移除记录" aria-label="移除记录">×</button>`;
  return `<article class="download-item is-${key}" data-download-id="${id}">`
    + `<span class="download-item-icon">${FILE_ICON}</span>`
    + '<div class="download-item-main">'
    + `<div class="download-filename" title="${name}">${name}</div>`
    + `<div class="download-meta"><span class="download-status">${escapeHtml(getDownloadStateLabel(record))}</span>`
    + `<span class="download-size">${escapeHtml(downloadSizeText(record))}</span></div>`
    + parts.join('')
    + '</div>'
    + action
    + '</article>';
}

function renderDownloads() {
  const running = state.downloads.filter((r) => r.state === 'progressing').length;
  setText(els.downloadBadge, running > 0 ? String(running) : '');
  setHidden(els.downloadBadge, running === 0);
  els.btnDownloads.classList.toggle('has-downloads', running > 0);
  const markup = state.downloads.length === 0
    ? '<div class="download-empty">暂无下载记录</div>'
    : state.downloads.map(downloadItemMarkup).join('');
  const parsed = document.createElement('template');
  parsed.innerHTML = markup;
  patchChildren(els.downloadList, [...parsed.content.children], downloadKey);
}

const downloadKey = (node) => (node.classList.contains('download-item') ? `download:${node.dataset.downloadId}` : 'empty');

function isDownloadPanelOpen() {
  return !els.downloadPanel.hidden;
}

function showDownloadPanel(redraw = true) {
  els.downloadPanel.hidden = false;
  els.btnDownloads.setAttribute('aria-expanded', 'true');
  if (redraw) renderDownloads();
}

function hideDownloadPanel() {
  els.downloadPanel.hidden = true;
  els.btnDownloads.setAttribute('aria-expanded', 'false');
}

// ---------------------------------------------------------------------------------------------
// Wiring and start-up

function callWindowCommand(command) {
  invoke(command).catch(() => {});
}

function bindUi() {
  els.btnMinimize.addEventListener('click', () => callWindowCommand('minimize_window'));
  els.btnMaximize.addEventListener('click', () => callWindowCommand('toggle_maximize_window'));
  els.btnClose.addEventListener('click', () => callWindowCommand('close_window'));

  els.confirmCancel.addEventListener('click', cancelConfirmModal);
  els.confirmConfirm.addEventListener('click', acceptConfirmModal);
  els.confirmInput.addEventListener('keydown', (event) => {
    // Enter that finishes an input-method composition only commits the text.
    if (event.key !== 'Enter' || event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    acceptConfirmModal();
  });

  els.btnDownloads.addEventListener('click', () => {
    if (isDownloadPanelOpen()) hideDownloadPanel();
    else showDownloadPanel();
  });
  els.downloadPanelClose.addEventListener('click', hideDownloadPanel);
  els.downloadClear.addEventListener('click', clearDownloadRecords);
  els.downloadList.addEventListener('click', (event) => {
    const button = event.target instanceof Element
      ? event.target.closest('[data-cancel-download], [data-remove-download], [data-open-download]')
      : null;
    if (!button || !els.downloadList.contains(button)) return;
    if (button.hasAttribute('data-cancel-download')) cancelDownload(button.getAttribute('data-cancel-download'));
    else if (button.hasAttribute('data-remove-download')) removeDownload(button.getAttribute('data-remove-download'));
    else openDownloadFolder(button.getAttribute('data-open-download'));
  });

  // A click elsewhere hides the panel. The path is taken at dispatch, so a record button that the
  // redraw has already removed still counts as inside the panel.
  document.addEventListener('click', (event) => {
    if (!isDownloadPanelOpen()) return;
    const path = event.composedPath();
    if (path.includes(els.downloadPanel) || path.includes(els.btnDownloads)) return;
    hideDownloadPanel();
  });

  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    if (isConfirmModalOpen()) cancelConfirmModal();
    if (isDownloadPanelOpen()) hideDownloadPanel();
  });
}

function bindRuntimeEvents() {
  const api = window.__ZERNY__;
  if (!api.event || typeof api.event.listen !== 'function') return;
  const failed = (err) => showToast(`关闭事件监听初始化失败：${failureText(err)}`, 'warning');
  try {
    Promise.resolve(api.event.listen('viewer-remote-close-requested', () => showRemoteCloseConfirmation()))
      .catch(failed);
  } catch (err) {
    failed(err);
  }
}

function showStaticPreview() {
  document.title = 'Zerny Viewer - 远程控制（预览）';
  els.frame.src = 'about:blank';
  renderTabs();
}

function bootstrap() {
  bindUi();
  renderDownloads();
  if (!hasShellApi()) {
    showStaticPreview();
    return;
  }
  bindRuntimeEvents();

  const params = new URLSearchParams(window.location.search);
  const requestedHost = params.get('hostNodeId') || '';
  const promptRecent = params.get('promptRecent') === '1';
  state.currentHostId = requestedHost;
  if (!requestedHost) document.title = 'Zerny Viewer - 远程控制';

  refreshRemoteState().then((applied) => {
    if (!applied) return;
    const session = getCurrentSession() || state.sessions.find(isShownSession);
    if (!session) return;
    const hostId = sessionHostId(session);
    setCurrentHost(hostId);
    if (promptRecent && hostId === requestedHost) promptRecentConnection(hostId);
  }).catch((err) => showToast(`初始化远程窗口失败：${failureText(err)}`, 'warning'));

  if (state.timer !== null) clearInterval(state.timer);
  state.timer = setInterval(refreshRemoteState, REFRESH_INTERVAL_MS);
}

try {
  bootstrap();
} catch (err) {
  showToast(`初始化远程窗口失败：${failureText(err)}`, 'warning');
}
