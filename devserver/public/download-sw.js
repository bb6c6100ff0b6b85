// Streams a download that the viewer receives in pieces straight into the
// browser's download, so that a large file is never held in the tab: the
// viewer announces a download with a message port, then sends its chunks
// and its end through that port; the navigation to /viewer/dl/<key> gets
// them as one response, which the browser writes to disk as it arrives.

const announced = new Map(); // key -> { name, size, port }
const MAX_ANNOUNCED = 64;

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('message', (event) => {
  const m = event.data;
  const port = event.ports?.[0];
  if (!port || m === null || typeof m !== 'object' || m.type !== 'download' || typeof m.key !== 'string') return;
  if (announced.size >= MAX_ANNOUNCED) {
    port.postMessage({ type: 'refused' });
    return;
  }
  announced.set(m.key, { name: String(m.name ?? 'download'), size: Number(m.size), port });
  port.postMessage({ type: 'ready' });
});

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  const match = /^\/viewer\/dl\/([\w-]+)$/.exec(url.pathname);
  if (!match) return;
  const d = announced.get(match[1]);
  if (!d) {
    event.respondWith(new Response('Unbekannter Download', { status: 404 }));
    return;
  }
  announced.delete(match[1]);
  const stream = new ReadableStream({
    start(controller) {
      d.port.onmessage = ({ data }) => {
        if (data?.type === 'chunk') {
          controller.enqueue(new Uint8Array(data.bytes));
        } else if (data?.type === 'end') {
          controller.close();
          d.port.close();
        } else if (data?.type === 'abort') {
          controller.error(new Error('abgebrochen'));
          d.port.close();
        }
      };
    },
    cancel() {
      d.port.postMessage({ type: 'cancelled' });
    },
  });
  const headers = {
    'content-type': 'application/octet-stream',
    'content-disposition': `attachment; filename*=UTF-8''${encodeURIComponent(d.name)}`,
  };
  if (Number.isSafeInteger(d.size) && d.size >= 0) headers['content-length'] = String(d.size);
  event.respondWith(new Response(stream, { headers }));
});
