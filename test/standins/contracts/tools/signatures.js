'use strict';
// Compares the compiled stand-in ABIs with the canonical signatures of signatures.json, and those
// with the ABI files of the node's contract bindings.
const fs = require('node:fs');
const path = require('node:path');
const { Fragment } = require('../../../peers/node_modules/ethers');

const SIGNATURES = path.resolve(__dirname, '..', 'signatures.json');

function expand(text, tuples, depth = 0) {
  if (depth > 8) throw new Error(`tuple macros nest too deep in: ${text}`);
  const out = text.replace(/\$([A-Za-z]+)/g, (_, name) => {
    if (!(name in tuples)) throw new Error(`unknown tuple $${name}`);
    return tuples[name];
  });
  return out.includes('$') ? expand(out, tuples, depth + 1) : out;
}

function normalise(fragment) {
  return Fragment.from(fragment).format('full');
}

// Returns the list of mismatches; empty when every compiled entry is canonical and every
// canonical entry is implemented.
function checkSignatures(artifacts) {
  const canonical = JSON.parse(fs.readFileSync(SIGNATURES, 'utf8'));
  const known = new Map(canonical.knownErrors.map((s) => [Fragment.from(s).name, normalise(s)]));
  const controls = canonical.standinControls.map(normalise);
  const problems = [];
  for (const [name, entry] of Object.entries(canonical.contracts)) {
    const artifact = artifacts[name];
    if (!artifact) {
      problems.push(`${name}: no artifact`);
      continue;
    }
    const expected = new Map();
    const add = (sig, kind) => expected.set(normalise(expand(sig, canonical.tuples)), kind);
    entry.abi.forEach((s) => add(s, 'abi'));
    entry.standin.forEach((s) => add(s, 'standin'));
    controls.forEach((s) => add(s, 'standin'));
    for (const errName of entry.knownErrors) {
      if (!known.has(errName)) problems.push(`${name}: ${errName} is not in the known-error list`);
      else expected.set(known.get(errName), 'knownError');
    }
    const actual = new Set(artifact.abi.map(normalise));
    for (const sig of actual) {
      if (!expected.has(sig)) problems.push(`${name}: compiled entry not canonical: ${sig}`);
      else if (expected.get(sig) === 'standin' && !/^(function standin|fallback\(\))/.test(sig)) {
        problems.push(`${name}: test member not named standin*: ${sig}`);
      }
    }
    for (const sig of expected.keys()) {
      if (!actual.has(sig)) problems.push(`${name}: canonical entry not implemented: ${sig}`);
    }
  }
  for (const name of Object.keys(artifacts)) {
    if (!canonical.contracts[name]) problems.push(`${name}: missing from signatures.json`);
  }
  return problems;
}

// The stand-ins' canonical entries must also stand in the project's own ABI files, from which
// the node's contract bindings are generated: returns the entries that do not.
const BINDINGS = path.resolve(__dirname, '..', '..', '..', '..', 'internal', 'node', 'infrastructure', 'consensus', 'bindings');
const BINDING_FILES = {
  AddressManager: 'addressmanager/AddressManager.abi.json',
  ConsensusData: 'consensusdata/ConsensusData.abi.json',
  ConsensusMain: 'consensusmain/ConsensusMain.abi.json',
  // Main's stand-in extension: its events are main's, emitted in main's name.
  ConsensusMainBulk: 'consensusmain/ConsensusMain.abi.json',
  ConsensusManager: 'consensusmanager/ConsensusManager.abi.json',
  Idleness: 'idleness/Idleness.abi.json',
  Queues: 'queues/Queues.abi.json',
  TarnwellStaking: 'itarnwellstaking/ITarnwellStaking.abi.json',
  TransactionManager: 'transactionmanager/TransactionManager.abi.json',
  TribunalAppeal: 'tribunalappeal/TribunalAppeal.abi.json',
  ValidatorWallet: 'validatorwallet/ValidatorWallet.abi.json',
};

function checkAgainstBindings() {
  const canonical = JSON.parse(fs.readFileSync(SIGNATURES, 'utf8'));
  const problems = [];
  for (const [name, entry] of Object.entries(canonical.contracts)) {
    const file = BINDING_FILES[name];
    if (!file) {
      problems.push(`${name}: no binding ABI file known`);
      continue;
    }
    const abi = JSON.parse(fs.readFileSync(path.join(BINDINGS, file), 'utf8'));
    const bound = new Set(abi.filter((f) => f.type !== 'constructor').map(normalise));
    for (const sig of entry.abi) {
      const full = normalise(expand(sig, canonical.tuples));
      if (full.startsWith('constructor')) continue;
      if (!bound.has(full)) problems.push(`${name}: not in ${file}: ${full}`);
    }
  }
  return problems;
}

module.exports = { checkSignatures, checkAgainstBindings };

if (require.main === module) {
  const { readArtifacts } = require('./compile.js');
  const problems = [...checkSignatures(readArtifacts()), ...checkAgainstBindings()];
  for (const p of problems) process.stdout.write(p + '\n');
  process.exit(problems.length ? 1 : 0);
}
