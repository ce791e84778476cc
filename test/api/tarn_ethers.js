'use strict';
// ethers' JsonRpcProvider.send against the node's tarn_ methods: prints one JSON line per call
// with the result or the error's code and message.
//
//   node test/api/tarn_ethers.js <node http url> <method> <params JSON> [<method> <params JSON> ...]
const { ethers } = require('../peers/node_modules/ethers');

async function main() {
  const [url, ...rest] = process.argv.slice(2);
  const provider = new ethers.JsonRpcProvider(url, undefined, { staticNetwork: ethers.Network.from(1), batchMaxCount: 1 });
  for (let i = 0; i + 1 < rest.length; i += 2) {
    try {
      const result = await provider.send(rest[i], JSON.parse(rest[i + 1]));
      console.log(JSON.stringify({ result }));
    } catch (err) {
      const e = err.error || err.info?.error || {};
      console.log(JSON.stringify({ code: e.code, message: e.message }));
    }
  }
  provider.destroy();
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
