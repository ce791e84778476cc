'use strict';
// The devnet's TCP forwarder against a real echo server: bytes go both ways; cut() drops the
// open connections and refuses new ones while the target lives on; restore() serves again on
// the same port; a taken port fails naming it.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { Forwarder } = require('../forwarder.js');

function echoServer() {
  const server = net.createServer((s) => s.pipe(s));
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Connects, sends text and resolves with what comes back (or the connection's error code).
function roundTrip(port, text) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' }, () => s.write(text));
    let got = '';
    s.on('data', (d) => {
      got += d;
      if (got.length >= text.length) {
        s.end();
        resolve(got);
      }
    });
    s.on('error', (e) => resolve(e.code));
  });
}

test('the forwarder pipes, cuts, refuses and serves again on its port', async () => {
  const target = await echoServer();
  const fwd = new Forwarder({ port: 0, targetPort: target.address().port });
  await fwd.listen();
  const port = fwd.port;
  try {
    assert.equal(await roundTrip(port, 'hello'), 'hello');

    // An open connection is dropped by the cut.
    const open = net.connect({ port, host: '127.0.0.1' });
    await new Promise((resolve) => open.once('connect', resolve));
    const closed = new Promise((resolve) => open.once('close', resolve));
    open.on('error', () => {});
    await fwd.cut();
    await closed;
    assert.equal(await roundTrip(port, 'refused?'), 'ECONNREFUSED');
    // The target itself is untouched.
    assert.equal(await roundTrip(target.address().port, 'direct'), 'direct');

    await fwd.restore();
    assert.equal(fwd.port, port);
    assert.equal(await roundTrip(port, 'back again'), 'back again');
  } finally {
    await fwd.close();
    target.close();
  }
});

test('a taken port fails at once, naming the port', async () => {
  const taken = await echoServer();
  const fwd = new Forwarder({ port: taken.address().port, targetPort: 1 });
  try {
    await assert.rejects(fwd.listen(), new RegExp(`port ${taken.address().port} on 127\\.0\\.0\\.1 is not free: EADDRINUSE`));
  } finally {
    taken.close();
  }
});
