'use strict';
// Compiles the stand-in contracts with the solc-js compiler of test/peers and returns
// one artifact (ABI and bytecode) per deployable contract. With --write the artifacts
// are written to artifacts/; test/run.js compares a fresh compilation with them.
const fs = require('node:fs');
const path = require('node:path');
// Loaded on the first compilation only: reading the artifacts needs no compiler, and loading it
// takes seconds.
let solcModule = null;
const solcLib = () => (solcModule ??= require('../../../peers/node_modules/solc'));

const ROOT = path.resolve(__dirname, '..');
const SRC = path.join(ROOT, 'src');
const ARTIFACTS = path.join(ROOT, 'artifacts');

// The contracts that are deployed; the others in src/ are bases and interfaces.
const DEPLOYABLE = [
  'AddressManager',
  'ConsensusData',
  'ConsensusMain',
  'ConsensusMainBulk',
  'ConsensusManager',
  'Idleness',
  'Queues',
  'TarnwellStaking',
  'TransactionManager',
  'TribunalAppeal',
  'ValidatorWallet',
];

function compile() {
  const sources = {};
  for (const file of fs.readdirSync(SRC).filter((f) => f.endsWith('.sol')).sort()) {
    sources[file] = { content: fs.readFileSync(path.join(SRC, file), 'utf8') };
  }
  const input = {
    language: 'Solidity',
    sources,
    settings: {
      optimizer: { enabled: true, runs: 200 },
      viaIR: true,
      evmVersion: 'cancun',
      metadata: { bytecodeHash: 'none', appendCBOR: false },
      outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object'] } },
    },
  };
  const output = JSON.parse(solcLib().compile(JSON.stringify(input)));
  const errors = (output.errors || []).filter((e) => e.severity === 'error');
  const warnings = (output.errors || []).filter((e) => e.severity !== 'error');
  if (errors.length) {
    throw new Error(errors.map((e) => e.formattedMessage).join('\n'));
  }
  const artifacts = {};
  for (const [file, contracts] of Object.entries(output.contracts)) {
    for (const [name, c] of Object.entries(contracts)) {
      if (!DEPLOYABLE.includes(name)) continue;
      artifacts[name] = {
        contractName: name,
        sourceName: `src/${file}`,
        compiler: solcLib().version(),
        abi: c.abi,
        bytecode: '0x' + c.evm.bytecode.object,
      };
    }
  }
  for (const name of DEPLOYABLE) {
    if (!artifacts[name]) throw new Error(`contract ${name} missing from the compilation`);
  }
  return { artifacts, warnings };
}

function artifactText(artifact) {
  return JSON.stringify(artifact, null, 2) + '\n';
}

function readArtifacts() {
  const out = {};
  for (const name of DEPLOYABLE) {
    out[name] = JSON.parse(fs.readFileSync(path.join(ARTIFACTS, `${name}.json`), 'utf8'));
  }
  return out;
}

module.exports = { compile, artifactText, readArtifacts, DEPLOYABLE, ARTIFACTS };

if (require.main === module) {
  const { artifacts, warnings } = compile();
  for (const w of warnings) process.stderr.write(w.formattedMessage + '\n');
  if (process.argv.includes('--write')) {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    for (const [name, a] of Object.entries(artifacts)) {
      fs.writeFileSync(path.join(ARTIFACTS, `${name}.json`), artifactText(a));
    }
  }
  for (const [name, a] of Object.entries(artifacts)) {
    process.stdout.write(`${name}: ${(a.bytecode.length - 2) / 2} bytes\n`);
  }
}
