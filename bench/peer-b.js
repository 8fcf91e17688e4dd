// Peer B: a fan-out on the built-in http module. Every request goes to the three backends at
// once over a keep-alive agent; the answer lists their replies in the order they finished.
// Usage: node peer-b.js WORKERS
'use strict';

const cluster = require('cluster');
const http = require('http');

const PORT = 8080;
const BACKENDS = ['http://backend1/api', 'http://backend2/api', 'http://backend3/api'];
const workers = Math.max(1, parseInt(process.argv[2] || '1', 10));

if (cluster.isPrimary) {
  for (let i = 0; i < workers; i++) cluster.fork();
  const stop = () => {
    for (const id in cluster.workers) cluster.workers[id].process.kill('SIGTERM');
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  cluster.on('exit', (w, code, signal) => {
    console.error(`worker ${w.process.pid} ended: ${signal || code}`);
  });
} else {
  const agent = new http.Agent({ keepAlive: true, maxSockets: Infinity, maxFreeSockets: 1024 });
  const hopByHop = new Set(['connection', 'keep-alive', 'transfer-encoding', 'content-length',
    'proxy-connection', 'te', 'trailer', 'upgrade', 'host']);

  const forward = (url, method, headers, body) => new Promise((resolve) => {
    const req = http.request(url, { method, headers, agent }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => resolve(`Response from ${url}: ${Buffer.concat(parts)}\n`));
      res.on('error', (e) => resolve(`Error: ${url}: ${e.message}\n`));
    });
    req.on('error', (e) => resolve(`Error: ${url}: ${e.message}\n`));
    req.end(body);
  });

  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const body = Buffer.concat(parts);
      const headers = {};
      for (const [k, v] of Object.entries(req.headers)) if (!hopByHop.has(k)) headers[k] = v;
      if (body.length > 0 || req.headers['content-length'] !== undefined)
        headers['content-length'] = body.length;
      const lines = [];
      Promise.all(BACKENDS.map((u) => forward(u, req.method, headers, body).then((l) => {
        lines.push(l);
      }))).then(() => {
        const out = lines.join('');
        res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8',
          'Content-Length': Buffer.byteLength(out) });
        res.end(out);
      });
    });
  });
  server.keepAliveTimeout = 300000;
  server.headersTimeout = 301000;
  server.requestTimeout = 0;
  server.listen({ port: PORT, backlog: 65535 });
}
