'use strict';
// A TCP forwarder on 127.0.0.1: every connection to the listening port is piped to the target
// port, byte for byte (HTTP and WebSocket alike). cut() closes the listening socket and
// destroys every open connection, so the endpoint refuses and drops until restore() listens
// again on the same port while the target goes on.
const net = require('node:net');

class Forwarder {
  constructor({ port, targetPort, host = '127.0.0.1' }) {
    this.host = host;
    this.port = port;
    this.targetPort = targetPort;
    this.server = null;
    this.sockets = new Set();
    this.connections = 0; // accepted since the start, for tests and figures
  }

  // Listens; fails with the port named when it is taken.
  async listen() {
    if (this.server) return;
    const server = net.createServer((client) => this.#pipe(client));
    await new Promise((resolve, reject) => {
      const failed = (err) => {
        server.close();
        reject(new Error(`port ${this.port} on ${this.host} is not free: ${err.code || err.message}`));
      };
      server.once('error', failed);
      server.listen({ port: this.port, host: this.host, exclusive: true }, () => {
        server.removeListener('error', failed);
        resolve();
      });
    });
    this.port = server.address().port;
    this.server = server;
  }

  #pipe(client) {
    this.connections++;
    const upstream = net.connect({ port: this.targetPort, host: this.host });
    for (const s of [client, upstream]) {
      this.sockets.add(s);
      s.setNoDelay(true);
      s.on('error', () => {}); // a peer that goes away; the pair is destroyed below
      s.on('close', () => {
        this.sockets.delete(s);
        client.destroy();
        upstream.destroy();
      });
    }
    client.pipe(upstream);
    upstream.pipe(client);
  }

  // Stops listening and drops every open connection.
  async cut() {
    const server = this.server;
    this.server = null;
    for (const s of this.sockets) s.destroy();
    this.sockets.clear();
    if (server) await new Promise((resolve) => server.close(() => resolve()));
  }

  async restore() {
    await this.listen();
  }

  async close() {
    await this.cut();
  }
}

module.exports = { Forwarder };
