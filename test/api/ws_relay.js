'use strict';
// A plain WebSocket client (the ws package) against the node: subscribe to new heads, get one
// notification under the node's own subscription id, unsubscribe (true, then false), and close
// cleanly.
//
//   node test/api/ws_relay.js <node ws url>
const assert = require('node:assert/strict');
const WebSocket = require('../peers/node_modules/ws');

const url = process.argv[2];
const ws = new WebSocket(url);
const pending = new Map();
const notes = [];
let onNote = null;

ws.on('message', (data) => {
  const msg = JSON.parse(data.toString());
  if (msg.method) {
    notes.push(msg);
    if (onNote) onNote();
    return;
  }
  const resolve = pending.get(msg.id);
  pending.delete(msg.id);
  if (resolve) resolve(msg);
});

let nextId = 1;
function call(method, params) {
  const id = nextId++;
  return new Promise((resolve) => {
    pending.set(id, resolve);
    ws.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
  });
}

async function main() {
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const sub = await call('eth_subscribe', ['newHeads']);
  assert.equal(typeof sub.result, 'string');
  assert.match(sub.result, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no notification')), 20000);
    onNote = () => {
      clearTimeout(timer);
      resolve();
    };
    if (notes.length) onNote();
  });
  const note = notes[0];
  assert.deepEqual(Object.keys(note), ['jsonrpc', 'method', 'params']);
  assert.equal(note.method, 'eth_subscription');
  assert.deepEqual(Object.keys(note.params), ['subscription', 'result']);
  assert.equal(note.params.subscription, sub.result);
  assert.match(note.params.result.number, /^0x[0-9a-f]+$/);
  assert.equal((await call('eth_unsubscribe', [sub.result])).result, true);
  assert.equal((await call('eth_unsubscribe', [sub.result])).result, false);
  const code = await new Promise((resolve) => {
    ws.once('close', (c) => resolve(c));
    ws.close(1000);
  });
  assert.equal(code, 1000);
  console.log('ok ws subscribe, notification, unsubscribe, close');
}

main().catch((err) => {
  console.log(`FAIL ${err.stack || err}`);
  process.exitCode = 1;
  ws.terminate();
});
