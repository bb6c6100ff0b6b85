// Just enough of a browser to load public/viewer.js in node: elements that
// record listeners, a WebSocket, an RTCPeerConnection and image decoding,
// all scripted by the test. Loading the page installs them as globals.

export class FakeElement {
  constructor(id) {
    this.id = id;
    this.listeners = {};
    this.value = '';
    this.textContent = '';
    this.hidden = false;
    this.disabled = false;
    this.checked = true;
    this.title = '';
    this.options = [];
    this.children = [];
    this.parent = null;
    this.width = 0;
    this.height = 0;
    this.clientWidth = 0; // of the space an element offers its children
    this.clientHeight = 0;
    this.style = {};
    this.focusedWith = null; // the options of the last focus()
    this.classes = new Set();
    this.classList = { toggle: (name, on) => (on ? this.classes.add(name) : this.classes.delete(name)) };
    this.draws = [];
  }

  addEventListener(type, fn) { (this.listeners[type] ??= []).push(fn); }
  setAttribute(name, value) { (this.attributes ??= {})[name] = String(value); }

  // Dispatches an event; returns whether a listener called preventDefault.
  fire(type, fields = {}) {
    let prevented = false;
    const event = { ...fields, preventDefault() { prevented = true; } };
    for (const fn of this.listeners[type] ?? []) fn(event);
    return prevented;
  }

  getContext() { return { drawImage: (picture, x, y) => this.draws.push([picture.name, x, y]) }; }
  getBoundingClientRect() { return { left: 0, top: 0, width: 200, height: 100 }; }
  focus(options = {}) { this.focusedWith = options; }
  click() { this.fire('click'); this.clicked = (this.clicked ?? 0) + 1; }
  // The texts of the children (a child's own text and that of its children
  // other than buttons), newest first for a list that prepends.
  get items() { return this.children.map((c) => c.text()); }
  text() {
    return this.textContent + this.children.filter((c) => c.id !== 'button').map((c) => c.text()).join('');
  }
  prepend(item) { item.parent = this; this.children.unshift(item); }
  append(...items) { for (const item of items) { item.parent = this; this.children.push(item); } }
  remove() {
    if (!this.parent) return;
    this.parent.children = this.parent.children.filter((c) => c !== this);
    this.parent = null;
  }
  replaceChildren(...children) {
    this.options = children;
    this.children = children.filter((c) => c instanceof FakeElement);
    for (const c of this.children) c.parent = this;
  }
}

export class FakeSocket {
  static OPEN = 1;
  static last = null;
  constructor(url) {
    this.url = url;
    this.readyState = FakeSocket.OPEN;
    this.sent = [];
    FakeSocket.last = this;
  }
  send(text) { this.sent.push(text); }
  close() { this.readyState = 3; }
  // What the server sends: an object as JSON text, bytes as an ArrayBuffer.
  receive(msg) {
    const data = msg instanceof Uint8Array ? msg.slice().buffer : typeof msg === 'string' ? msg : JSON.stringify(msg);
    this.onmessage({ data });
  }
}

export class FakePeerConnection {
  static all = [];
  constructor(config) {
    this.config = config;
    this.signalingState = 'stable';
    this.connectionState = 'new';
    this.candidates = [];
    this.closed = false;
    FakePeerConnection.all.push(this);
  }
  createDataChannel(label, options) {
    this.channel = { label, options, readyState: 'connecting', sent: [], send(text) { this.sent.push(text); } };
    return this.channel;
  }
  async createOffer() { return { type: 'offer', sdp: 'v=0 offer' }; }
  async setLocalDescription(d) { this.localDescription = d; this.signalingState = 'have-local-offer'; }
  async setRemoteDescription(d) { this.remoteDescription = d; this.signalingState = 'stable'; }
  async addIceCandidate(c) { this.candidates.push(c.candidate); }
  close() { this.closed = true; }
}

// Installs the globals and loads the page; `answer` is what POST /api/sessions returns.
export async function loadViewer({ search = '', answer }) {
  const elements = {};
  const windowListeners = {};
  const requests = [];
  Object.assign(globalThis, {
    document: {
      getElementById: (id) => (elements[id] ??= new FakeElement(id)),
      createElement: (tag) => new FakeElement(tag),
      addEventListener() {},
      documentElement: new FakeElement('html'),
      fullscreenElement: null,
    },
    Event: class { constructor(type) { this.type = type; } },
    window: {
      addEventListener: (type, fn) => (windowListeners[type] ??= []).push(fn),
      dispatchEvent: (event) => { for (const fn of windowListeners[event.type] ?? []) fn(event); },
      fire: (type, fields) => { for (const fn of windowListeners[type] ?? []) fn(fields); },
    },
    location: { search, protocol: 'http:', host: '127.0.0.1:8080' },
    Option: class { constructor(text, value) { this.text = text; this.value = value; } },
    createImageBitmap: async (blob) => ({ name: `${blob.type} ${blob.size}`, close() {} }),
    fetch: async (url, options) => {
      requests.push({ url, ...options });
      return { ok: answer.status < 300, status: answer.status, json: async () => answer.body };
    },
    WebSocket: FakeSocket,
    RTCPeerConnection: FakePeerConnection,
    // Repeating timers are the test's to fire (viewer.showLive,
    // viewer.checkHealth), so that nothing is sent between its steps.
    setInterval: () => 0,
    clearInterval: () => {},
  });
  await import('../public/viewer.js');
  return { el: globalThis.document.getElementById, window: globalThis.window, viewer: globalThis.window.qmViewer, requests };
}
