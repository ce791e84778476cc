'use strict';
// ethers' WebSocketProvider as an application uses it, against the node: new blocks and one logs
// filter, then destroy(). Prints one JSON line per event for ws_ethers.test.js, which runs it as
// a child and measures how long the process lives after destroy().
//
//   node test/api/ws_ethers_client.js <node ws url> <seconds> <address> <topic> [<logs seconds>]
//
// Lines: {"event":"block","number":N}; {"event":"closed","code":C} when the connection ends
// before destroy(); {"event":"listening"} once both subscriptions were sent and a call behind them
// was answered; {"event":"call","ms":M,"result":R} (or "error") when the one tarn_call it sends
// right after is answered, M milliseconds later; {"event":"log","tx":HASH};
// {"event":"destroying"} right before destroy(). It
// destroys the provider once <seconds> have passed and a log has come (or <logs seconds>, default
// 20, have passed without one), and leaves the exit to Node.js.
const { ethers } = require('../peers/node_modules/ethers');

const [url, seconds, address, topic, logsSeconds = '20'] = process.argv.slice(2);
const say = (line) => process.stdout.write(`${JSON.stringify(line)}\n`);

async function main() {
  const provider = new ethers.WebSocketProvider(url, ethers.Network.from(31337), { staticNetwork: true });
  let destroying = false;
  let closed;
  const closedEarly = new Promise((resolve) => (closed = resolve));
  provider.websocket.on('close', (code) => {
    if (!destroying) say({ event: 'closed', code });
    closed();
  });
  let gotLog;
  const logCame = new Promise((resolve) => (gotLog = resolve));
  await provider.on('block', (number) => say({ event: 'block', number }));
  await provider.on({ address, topics: [topic] }, (log) => {
    say({ event: 'log', tx: log.transactionHash });
    gotLog();
  });
  await provider.getBlockNumber();
  say({ event: 'listening' });
  // A call that the node takes long over, while the heads go on.
  const sent = performance.now();
  const call = provider.send('tarn_call', [{ to: address, data: '0x', type: 'read' }]).then(
    (result) => say({ event: 'call', ms: Math.round(performance.now() - sent), result }),
    (err) => say({ event: 'call', ms: Math.round(performance.now() - sent), error: String(err && err.message ? err.message : err) }));
  const timers = [];
  const after = (s) => new Promise((resolve) => timers.push(setTimeout(resolve, Number(s) * 1000)));
  // The call's answer, unless the connection has gone (it never comes then).
  await Promise.all([after(seconds), Promise.race([logCame, after(logsSeconds)]), Promise.race([call, closedEarly])]);
  timers.forEach(clearTimeout);
  say({ event: 'destroying' });
  destroying = true;
  await provider.destroy();
}

main().catch((err) => {
  say({ event: 'error', message: String(err && err.stack ? err.stack : err) });
  process.exit(1);
});
