// SPDX-License-Identifier: UNLICENSED
pragma solidity 0.8.39;

import "./ConsensusMainState.sol";

// Drives transactions through the consensus steps. Every step checks its caller and the
// transaction's status and changes the status in the same transaction that emits the
// step's event. A participant is the one the selection named. Each step's time-out is
// one slot; in strict mode (the default) only the selection's participant for the slot
// that the elapsed time implies may act, computed as the watching validators compute it;
// in permissive mode any registered validator may act once the first slot has passed.
// Either way the contract records a replacement.
contract ConsensusMain is ConsensusMainState {
    // Errors of the consensus-main ABI.
    error InvalidRevealLeaderData();
    error InvalidVote();
    error Unauthorized();
    // Errors of the consensus contracts that the node knows by name.
    error AppealNotAllowed();
    error CallerNotActivator();
    error CallerNotLeader(address expected, address actual);
    error FinalizationNotAllowed();
    error InvalidCommitHash();
    error InvalidNumOfValidators();
    error InvalidProcessingBlock();
    error InvalidRecipient();
    error InvalidTransactionStatus();
    error InvalidValidator();
    error NoIdleValidator();
    error TransactionNotAtPendingQueueHead();
    error TransactionNotFound();
    error VoteAlreadyCommitted();
    error VoteAlreadyRevealed();

    event ActivatorReplaced(bytes32 indexed txId, address indexed oldActivator, address indexed newActivator);
    event AllVotesCommitted(bytes32 indexed txId, uint8 newStatus);
    event AppealStarted(bytes32 indexed txId, address indexed appellant, uint256 bond, address[] validators);
    event CreatedTransaction(bytes32 indexed txId, uint256 txSlot);
    event LeaderIdlenessProcessed(bytes32 indexed txId, address indexed oldLeader, address indexed newLeader);
    event NewTransaction(bytes32 indexed txId, address indexed recipient, address indexed activator);
    event ProcessIdlenessAccepted(bytes32 indexed txId);
    event TransactionAccepted(bytes32 indexed txId);
    event TransactionActivated(bytes32 indexed txId, address indexed leader);
    event TransactionFinalized(bytes32 indexed txId);
    event TransactionLeaderRevealed(bytes32 indexed txId);
    event TransactionLeaderRotated(bytes32 indexed txId, address indexed newLeader);
    event TransactionLeaderTimeout(bytes32 indexed txId);
    event TransactionReceiptProposed(bytes32 indexed txId, address[] validators);
    event TransactionUndetermined(bytes32 indexed txId);
    event ValidatorReplaced(bytes32 indexed txId, address indexed oldValidator, address indexed newValidator, uint256 validatorIndex);
    event VoteCommitted(bytes32 indexed txId, address indexed validator, bool isLastVote);
    event VoteRevealed(bytes32 indexed txId, address indexed validator, uint8 voteType, bool isLastVote, uint8 result);

    constructor() {}

    // ------------------------------------------------------------------ steps

    function addTransaction(
        address _sender,
        address _recipient,
        uint256 _numOfInitialValidators,
        uint256 _maxRotations,
        bytes calldata _calldata,
        uint256 _validUntil
    ) external payable faultable {
        if (_recipient == address(0)) revert InvalidRecipient();
        if (_numOfInitialValidators == 0) revert InvalidNumOfValidators();
        bytes32 id = keccak256(abi.encode(address(this), block.chainid, _sender, _recipient, ++nonce));
        StandinRecipientQueue storage q = queues[_recipient];
        ITransactions.Transaction storage t = txs[id];
        t.id = id;
        t.status = TxStatus.Pending;
        t.txOrigin = tx.origin;
        t.sender = _sender;
        t.recipient = _recipient;
        t.txSlot = q.txIds.length;
        t.initialRotations = _maxRotations;
        t.numOfInitialValidators = _numOfInitialValidators;
        t.epoch = _staking().epoch();
        t.txCalldata = _calldata;
        t.validUntil = _validUntil;
        t.value = msg.value;
        q.txIds.push(id);
        epochTxs[t.epoch].push(id);
        _stamp(id, TimestampType.Created);
        emit CreatedTransaction(id, t.txSlot);
        if (q.pendingHead == t.txSlot) _announce(id);
    }

    function activateTransaction(bytes32 _txId, address _operator, bytes calldata _vrfProof) external faultable {
        ITransactions.Transaction storage t = _tx(_txId);
        _requireStatus(t, TxStatus.Pending, TxStatus.Pending);
        StandinRecipientQueue storage q = queues[t.recipient];
        if (q.txIds[q.pendingHead] != _txId) revert TransactionNotAtPendingQueueHead();
        if (strictReplacements) {
            uint256 slot = _elapsedSlot(_stamps(_txId).pending, _timeouts().activate);
            address expected = slot == extras[_txId].activatingSlot ? t.activator : _activatorForSlot(_txId, t, slot);
            if (msg.sender != expected) revert CallerNotActivator();
        } else if (msg.sender != t.activator) {
            if (!_slotPassed(_stamps(_txId).pending, _timeouts().activate) || !_isValidator(msg.sender)) {
                revert CallerNotActivator();
            }
        }
        if (msg.sender != t.activator) {
            emit ActivatorReplaced(_txId, t.activator, msg.sender);
            t.activator = msg.sender;
        }
        _checkProof(t.randomSeed, _operator, _vrfProof);
        bytes32 seed = keccak256(_vrfProof);
        IConsensusManagerStandin(_peer("ConsensusManager")).setRandomSeedForRecipient(t.recipient, seed, _txId);
        t.randomSeed = seed;
        address leader = _startRound(_txId, t, 0, t.numOfInitialValidators, 0, false);
        t.readStateBlockRanges.push(ITransactions.ReadStateBlockRange(block.number, 0, 0));
        _setStatus(t, TxStatus.Proposing);
        _stamp(_txId, TimestampType.Activated);
        emit TransactionActivated(_txId, leader);
        q.pendingHead++;
        if (q.pendingHead < q.txIds.length) _announce(q.txIds[q.pendingHead]);
    }

    function proposeReceipt(
        bytes32 _txId,
        bytes32 _txExecutionHash,
        uint256 _processingBlock,
        address _operator,
        bytes calldata _eqBlocksOutputs,
        bytes calldata _vrfProof
    ) external faultable {
        ITransactions.Transaction storage t = _tx(_txId);
        _requireStatus(t, TxStatus.Proposing, TxStatus.Proposing);
        ITransactions.RoundData storage r = _lastRound(_txId);
        address leader = r.roundValidators[r.leaderIndex];
        if (strictReplacements) {
            uint256 slot = _elapsedSlot(_stamps(_txId).activated, _timeouts().propose);
            address expected = slot == 0 ? leader : _leaderForSlot(_txId, r, slot);
            if (msg.sender != expected) revert CallerNotLeader(expected, msg.sender);
        } else if (msg.sender != leader) {
            if (!_slotPassed(_stamps(_txId).activated, _timeouts().propose) || !_isValidator(msg.sender)) {
                revert CallerNotLeader(leader, msg.sender);
            }
        }
        if (msg.sender != leader) _setLeader(_txId, r, msg.sender);
        if (_processingBlock > block.number) revert InvalidProcessingBlock();
        _checkProof(IConsensusManagerStandin(_peer("ConsensusManager")).recipientRandomSeed(t.recipient), _operator, _vrfProof);
        t.txExecutionHash = _txExecutionHash;
        t.eqBlocksOutputs = _eqBlocksOutputs;
        ITransactions.ReadStateBlockRange storage range = t.readStateBlockRanges[t.readStateBlockRanges.length - 1];
        range.processingBlock = _processingBlock;
        range.proposalBlock = block.number;
        _setStatus(t, TxStatus.Committing);
        _stamp(_txId, TimestampType.Proposed);
        emit TransactionReceiptProposed(_txId, r.roundValidators);
    }

    function commitVote(bytes32 _txId, bytes32 _commitHash, uint256 _validatorIndex) external faultable {
        ITransactions.Transaction storage t = _tx(_txId);
        _requireStatus(t, TxStatus.Committing, TxStatus.AppealCommitting);
        ITransactions.RoundData storage r = _lastRound(_txId);
        if (_validatorIndex >= r.roundValidators.length) revert InvalidValidator();
        if (r.validatorVotesHash[_validatorIndex] != bytes32(0)) revert VoteAlreadyCommitted();
        address expected = r.roundValidators[_validatorIndex];
        IIdleness.Timestamps memory ts = _stamps(_txId);
        uint256 from = t.status == TxStatus.AppealCommitting ? ts.appealSubmitted : ts.proposed;
        if (strictReplacements) {
            uint256 slot = _elapsedSlot(from, _timeouts().commit);
            address allowed = slot == 0 ? expected : _replacementForSlot(_txId, r, from, slot, _validatorIndex);
            if (msg.sender != allowed) revert InvalidValidator();
        } else if (msg.sender != expected) {
            if (!_slotPassed(from, _timeouts().commit) || !_isValidator(msg.sender) || _inRound(r, msg.sender)) {
                revert InvalidValidator();
            }
        }
        if (msg.sender != expected) {
            r.roundValidators[_validatorIndex] = msg.sender;
            _idleness().addToConsumedValidators(_txId, msg.sender);
            emit ValidatorReplaced(_txId, expected, msg.sender, _validatorIndex);
        }
        if (_commitHash == bytes32(0)) revert InvalidCommitHash();
        r.validatorVotesHash[_validatorIndex] = _commitHash;
        r.votesCommitted++;
        bool last = r.votesCommitted == r.roundValidators.length;
        emit VoteCommitted(_txId, msg.sender, last);
        if (last) {
            uint8 next = t.status == TxStatus.AppealCommitting ? TxStatus.AppealRevealing : TxStatus.LeaderRevealing;
            _setStatus(t, next);
            _stamp(_txId, TimestampType.Committed);
            emit AllVotesCommitted(_txId, next);
        }
    }

    function leaderRevealVote(IConsensusMain.LeaderRevealVoteParams calldata leaderRevealVoteParams) external faultable {
        IConsensusMain.LeaderRevealVoteParams calldata p = leaderRevealVoteParams;
        ITransactions.Transaction storage t = _tx(p.txId);
        _requireStatus(t, TxStatus.LeaderRevealing, TxStatus.LeaderRevealing);
        ITransactions.RoundData storage r = _lastRound(p.txId);
        address leader = r.roundValidators[r.leaderIndex];
        if (msg.sender != leader) revert CallerNotLeader(leader, msg.sender);
        if (checkProofs) {
            if (keccak256(abi.encode(p.messages, p.otherExecutionFieldsHash)) != p.messagesAndOtherFieldsHash) {
                revert InvalidRevealLeaderData();
            }
            bytes32 receipt = keccak256(abi.encodePacked(msg.sender, p.resultValue, p.messagesAndOtherFieldsHash, p.saltAsAValidator));
            if (receipt != p.txExecutionHash || p.txExecutionHash != t.txExecutionHash) revert InvalidRevealLeaderData();
        }
        IMessages.SubmittedMessage[] storage stored = messages[p.txId];
        while (stored.length > 0) stored.pop();
        for (uint256 i = 0; i < p.messages.length; i++) {
            stored.push(p.messages[i]);
        }
        t.txExecutionResult = p.resultValue;
        t.resultHash = p.messagesAndOtherFieldsHash;
        extras[p.txId].leaderResultHash = p.messagesAndOtherFieldsHash;
        _setStatus(t, TxStatus.Revealing);
        _stamp(p.txId, TimestampType.LeaderRevealed);
        emit TransactionLeaderRevealed(p.txId);
    }

    function revealVote(
        bytes32 _txId,
        bytes32 _voteHash,
        uint8 _voteType,
        bytes32 _otherExecutionFieldsHash,
        uint256 _nonce,
        uint256 _validatorIndex
    ) external faultable {
        ITransactions.Transaction storage t = _tx(_txId);
        _requireStatus(t, TxStatus.Revealing, TxStatus.AppealRevealing);
        ITransactions.RoundData storage r = _lastRound(_txId);
        if (_validatorIndex >= r.roundValidators.length || r.roundValidators[_validatorIndex] != msg.sender) {
            revert InvalidValidator();
        }
        if (revealed[_txId][r.round][_validatorIndex]) revert VoteAlreadyRevealed();
        if (r.validatorVotesHash[_validatorIndex] != _voteHash) revert InvalidVote();
        if (checkProofs && keccak256(abi.encodePacked(msg.sender, _voteType, _otherExecutionFieldsHash, _nonce)) != _voteHash) {
            revert InvalidVote();
        }
        revealed[_txId][r.round][_validatorIndex] = true;
        r.validatorVotes[_validatorIndex] = _voteType;
        r.validatorResultHash[_validatorIndex] = _otherExecutionFieldsHash;
        r.votesRevealed++;
        _stamp(_txId, TimestampType.LastVote);
        if (r.votesRevealed < r.roundValidators.length) {
            emit VoteRevealed(_txId, msg.sender, _voteType, false, TxResult.Idle);
            return;
        }
        _closeRound(_txId, t, r, msg.sender, _voteType, true);
    }

    function finalizeTransaction(bytes32 _txId) external faultable {
        ITransactions.Transaction storage t = _tx(_txId);
        if (!TxStatus.finalizable(t.status)) revert InvalidTransactionStatus();
        if (block.timestamp < extras[_txId].windowStart + _timeouts().accept) revert FinalizationNotAllowed();
        StandinRecipientQueue storage q = queues[t.recipient];
        if (q.txIds[q.finalizedHead] != _txId) revert FinalizationNotAllowed();
        q.finalizedHead++;
        _setStatus(t, TxStatus.Finalized);
        emit TransactionFinalized(_txId);
        _staking().epochFinalizeImmediate();
    }

    function submitAppeal(bytes32 _txId) external payable faultable {
        ITransactions.Transaction storage t = _tx(_txId);
        if (t.status != TxStatus.Accepted && t.status != TxStatus.Undetermined) revert AppealNotAllowed();
        if (block.timestamp >= extras[_txId].windowStart + _timeouts().accept) revert AppealNotAllowed();
        ITransactions.RoundData[] storage rs = rounds[_txId];
        uint256 n = rs[rs.length - 1].roundValidators.length;
        _startRound(_txId, t, rs.length, n, msg.value, true);
        extras[_txId].appealedStatus = t.status;
        _setStatus(t, TxStatus.AppealCommitting);
        extras[_txId].windowStart = 0;
        _stamp(_txId, TimestampType.AppealSubmitted);
        emit AppealStarted(_txId, msg.sender, msg.value, rs[rs.length - 1].roundValidators);
    }

    // Reports an idle leader: one that has not proposed within its proposal slot, has
    // not committed within the commit slot, or has not revealed within its reveal time.
    function leaderIdleness(bytes32 _txId) external faultable {
        _requireParticipant();
        ITransactions.Transaction storage t = _tx(_txId);
        if (!_leaderIdle(_txId, t)) revert NoIdleValidator();
        _rotateLeader(_txId, t);
    }

    // Settles a transaction whose current step has timed out: an idle activator or leader
    // is replaced, a commit phase that timed out ends in ValidatorsTimeout, a reveal phase
    // that timed out is decided on the votes revealed so far.
    function processIdleness(bytes32 _txId) external faultable {
        _requireParticipant();
        ITransactions.Transaction storage t = _tx(_txId);
        IIdleness.Timeouts memory to = _timeouts();
        IIdleness.Timestamps memory ts = _stamps(_txId);
        uint8 s = t.status;
        StandinTxExtra storage x = extras[_txId];
        if (s == TxStatus.Pending && _slotPassed(ts.pending, (x.activatingSlot + 1) * to.activate)) {
            // The named activator's slot has passed: the activator of the present slot
            // takes over, counted from the same pending time.
            StandinRecipientQueue storage q = queues[t.recipient];
            if (q.txIds[q.pendingHead] != _txId) revert TransactionNotAtPendingQueueHead();
            address old = t.activator;
            x.activatingSlot = _elapsedSlot(ts.pending, to.activate);
            t.activator = _activatorForSlot(_txId, t, x.activatingSlot);
            emit NewTransaction(_txId, t.recipient, t.activator);
            emit ActivatorReplaced(_txId, old, t.activator);
        } else if (_leaderIdle(_txId, t)) {
            _rotateLeader(_txId, t);
        } else if (s == TxStatus.Committing && _slotPassed(ts.proposed, to.commit)) {
            _setStatus(t, TxStatus.ValidatorsTimeout);
            x.windowStart = block.timestamp;
        } else if (s == TxStatus.AppealCommitting && _slotPassed(ts.appealSubmitted, to.commit)) {
            _setStatus(t, x.appealedStatus);
            x.windowStart = block.timestamp;
        } else if (s == TxStatus.Revealing && _slotPassed(ts.leaderRevealed, to.reveal)) {
            _closeRound(_txId, t, _lastRound(_txId), address(0), 0, false);
        } else if (s == TxStatus.AppealRevealing && _slotPassed(ts.committed, to.reveal)) {
            _closeRound(_txId, t, _lastRound(_txId), address(0), 0, false);
        } else {
            revert NoIdleValidator();
        }
        emit ProcessIdlenessAccepted(_txId);
    }

    // ------------------------------------------------------------------ internals

    function _tx(bytes32 id) private view returns (ITransactions.Transaction storage t) {
        t = txs[id];
        if (t.status == TxStatus.Uninitialized) revert TransactionNotFound();
    }

    function _lastRound(bytes32 id) private view returns (ITransactions.RoundData storage) {
        ITransactions.RoundData[] storage rs = rounds[id];
        return rs[rs.length - 1];
    }

    function _requireStatus(ITransactions.Transaction storage t, uint8 a, uint8 b) private view {
        if (t.status != a && t.status != b) revert InvalidTransactionStatus();
    }

    function _setStatus(ITransactions.Transaction storage t, uint8 s) private {
        t.previousStatus = t.status;
        t.status = s;
    }

    function _timeouts() private view returns (IIdleness.Timeouts memory) {
        return _idleness().getTimeouts();
    }

    function _stamps(bytes32 id) private view returns (IIdleness.Timestamps memory) {
        return _idleness().getTimestamps(id);
    }

    function _stamp(bytes32 id, uint8 kind) private {
        _idleness().setTimestamp(id, kind, block.timestamp);
    }

    function _slotPassed(uint256 from, uint256 timeout) private view returns (bool) {
        return block.timestamp >= from + timeout;
    }

    function _isValidator(address a) private view returns (bool) {
        IStakingStandin staking = _staking();
        return staking.isValidator(a) && !staking.isValidatorBanned(a);
    }

    // Idleness reports come from a validator's operator account or through its wallet.
    function _requireParticipant() private view {
        IStakingStandin staking = _staking();
        if (!staking.isValidator(msg.sender) && staking.operatorsToValidators(msg.sender) == address(0)) {
            revert Unauthorized();
        }
    }

    function _inRound(ITransactions.RoundData storage r, address a) private view returns (bool) {
        for (uint256 i = 0; i < r.roundValidators.length; i++) {
            if (r.roundValidators[i] == a) return true;
        }
        return false;
    }

    function _checkProof(bytes32 message, address operator, bytes calldata proof) private view {
        if (checkProofs && PersonalSign.recover(message, proof) != operator) revert Unauthorized();
    }

    // Makes a pending transaction at the head of its recipient's queue activatable.
    function _announce(bytes32 id) private {
        ITransactions.Transaction storage t = txs[id];
        t.randomSeed = IConsensusManagerStandin(_peer("ConsensusManager")).recipientRandomSeed(t.recipient);
        _stamp(id, TimestampType.Pending);
        t.activator = _activatorForSlot(id, t, 0);
        emit NewTransaction(id, t.recipient, t.activator);
    }

    // The whole slots of `timeout` seconds that have passed since `from`.
    function _elapsedSlot(uint256 from, uint256 timeout) private view returns (uint256) {
        if (timeout == 0 || block.timestamp <= from) return 0;
        return (block.timestamp - from) / timeout;
    }

    // The activator of a slot: the first unweighted pick, counted from the pending time.
    function _activatorForSlot(bytes32 id, ITransactions.Transaction storage t, uint256 slot) private view returns (address) {
        (, address[] memory picked,) = _idleness().getNextValidators(
            t.randomSeed, slot, 1, false, _stamps(id).pending, new address[](0), t.epoch
        );
        return picked[0];
    }

    // The leader that takes over an idle one in a later proposal slot, as the watching
    // validators compute it: the consumed validators other than the idle leader are left
    // out. The zero address when the selection finds nobody.
    function _leaderForSlot(bytes32 id, ITransactions.RoundData storage r, uint256 slot) private view returns (address) {
        address[] memory idle = new address[](1);
        idle[0] = r.roundValidators[r.leaderIndex];
        (uint256 leader, address[] memory picked) = _idleness().standinNextValidators(id, slot, 1, true, idle);
        return picked.length == 0 ? address(0) : picked[leader];
    }

    // The validator that may commit at `index` in a later commit slot, as the watching
    // validators compute the replacements when the slot begins: the idle positions (no vote
    // hash) in round order take the picks for the slot, the consumed validators that are
    // not idle left out. No replacement (the zero address) while the leader is idle: that
    // is reported with leaderIdleness instead. The list is kept for the slot, so that the
    // replacements' own commits do not change it, and for the commit phase that began at
    // `from`, since a leader rotation starts the round's commit phase over.
    function _replacementForSlot(bytes32 id, ITransactions.RoundData storage r, uint256 from, uint256 slot, uint256 index)
        private
        returns (address)
    {
        address[] storage kept = commitReplacements[id][from][slot];
        if (kept.length > 0) return kept[index];
        uint256 n = r.roundValidators.length;
        address[] memory list = new address[](n);
        if (r.validatorVotesHash[r.leaderIndex] != bytes32(0)) {
            address[] memory idle = new address[](n);
            uint256 m = 0;
            for (uint256 i = 0; i < n; i++) {
                if (r.validatorVotesHash[i] == bytes32(0)) idle[m++] = r.roundValidators[i];
            }
            assembly {
                mstore(idle, m)
            }
            (, address[] memory picked) = _idleness().standinNextValidators(id, slot, m, true, idle);
            uint256 k = 0;
            for (uint256 i = 0; i < n && k < picked.length; i++) {
                if (r.validatorVotesHash[i] == bytes32(0)) list[i] = picked[k++];
            }
        }
        for (uint256 i = 0; i < n; i++) {
            kept.push(list[i]);
        }
        return list[index];
    }

    // Opens a round with freshly selected validators; returns the round's leader.
    function _startRound(bytes32 id, ITransactions.Transaction storage t, uint256 slot, uint256 n, uint256 bond, bool appeal)
        private
        returns (address)
    {
        IIdlenessStandin idleness = _idleness();
        (uint256 leader, address[] memory picked) = _selectRound(id, t, slot, n, appeal);
        ITransactions.RoundData[] storage rs = rounds[id];
        ITransactions.RoundData storage r = rs.push();
        r.round = rs.length - 1;
        r.leaderIndex = leader;
        r.appealBond = bond;
        r.rotationsLeft = t.initialRotations;
        r.roundValidators = picked;
        r.validatorVotes = new uint8[](picked.length);
        r.validatorVotesHash = new bytes32[](picked.length);
        r.validatorResultHash = new bytes32[](picked.length);
        for (uint256 i = 0; i < picked.length; i++) {
            idleness.addToConsumedValidators(id, picked[i]);
        }
        extras[id].lastLeader = picked[leader];
        return picked[leader];
    }

    // Picks a round's validators among those the transaction has not used yet; when fewer
    // than `n` of them are left, among all candidates again. An appeal round takes the
    // unused ones however few they are, so that an appeal is decided by validators that have
    // not voted on the transaction yet; only when none is left does it draw from all.
    function _selectRound(bytes32 id, ITransactions.Transaction storage t, uint256 slot, uint256 n, bool appeal)
        private
        view
        returns (uint256 leader, address[] memory picked)
    {
        IIdlenessStandin idleness = _idleness();
        uint256 pending = _stamps(id).pending;
        try idleness.getNextValidators(t.randomSeed, slot, n, true, pending, idleness.getConsumedValidators(id), t.epoch)
        returns (uint256 l, address[] memory p, address[] memory) {
            if (appeal || p.length >= n) return (l, p);
        } catch {}
        (leader, picked,) = idleness.getNextValidators(t.randomSeed, slot, n, true, pending, new address[](0), t.epoch);
    }

    function _setLeader(bytes32 id, ITransactions.RoundData storage r, address newLeader) private {
        address old = r.roundValidators[r.leaderIndex];
        bool found = false;
        for (uint256 i = 0; i < r.roundValidators.length; i++) {
            if (r.roundValidators[i] == newLeader) {
                r.leaderIndex = i;
                found = true;
                break;
            }
        }
        if (!found) r.roundValidators[r.leaderIndex] = newLeader;
        extras[id].lastLeader = newLeader;
        _idleness().addToConsumedValidators(id, newLeader);
        _idleness().standinLeaderChanged(id, old, newLeader);
    }

    function _leaderIdle(bytes32 id, ITransactions.Transaction storage t) private view returns (bool) {
        IIdleness.Timeouts memory to = _timeouts();
        IIdleness.Timestamps memory ts = _stamps(id);
        if (t.status == TxStatus.Proposing) return _slotPassed(ts.activated, to.propose);
        if (t.status == TxStatus.LeaderRevealing) return _slotPassed(ts.committed, to.leaderReveal);
        if (t.status == TxStatus.Committing) {
            ITransactions.RoundData storage r = _lastRound(id);
            return r.validatorVotesHash[r.leaderIndex] == bytes32(0) && _slotPassed(ts.proposed, to.commit);
        }
        return false;
    }

    // Replaces the round's leader by the next selected validator, or ends the transaction
    // in LeaderTimeout when no rotation is left.
    function _rotateLeader(bytes32 id, ITransactions.Transaction storage t) private {
        ITransactions.RoundData storage r = _lastRound(id);
        address old = r.roundValidators[r.leaderIndex];
        if (r.rotationsLeft == 0) {
            _setStatus(t, TxStatus.LeaderTimeout);
            _openWindow(id, TimestampType.Proposed);
            emit TransactionLeaderTimeout(id);
            return;
        }
        r.rotationsLeft--;
        StandinTxExtra storage x = extras[id];
        x.proposingSlot++;
        address next = _nextLeader(id, t, r, x.proposingSlot);
        _setLeader(id, r, next);
        r.votesCommitted = 0;
        for (uint256 i = 0; i < r.roundValidators.length; i++) {
            r.validatorVotesHash[i] = bytes32(0);
        }
        _setStatus(t, TxStatus.Proposing);
        _stamp(id, TimestampType.Activated);
        emit LeaderIdlenessProcessed(id, old, next);
        emit TransactionLeaderRotated(id, next);
    }

    // A validator that the transaction has not used yet, else the next one of the round.
    function _nextLeader(bytes32 id, ITransactions.Transaction storage t, ITransactions.RoundData storage r, uint256 slot)
        private
        view
        returns (address)
    {
        IIdlenessStandin idleness = _idleness();
        try idleness.getNextValidators(t.randomSeed, slot, 1, true, _stamps(id).pending, idleness.getConsumedValidators(id), t.epoch)
        returns (uint256 leader, address[] memory picked, address[] memory) {
            return picked[leader];
        } catch {
            return r.roundValidators[(r.leaderIndex + 1) % r.roundValidators.length];
        }
    }

    // Decides a round on its revealed votes. In a normal round the transaction is accepted
    // when a majority of the round's validators revealed the leader's result; in an appeal
    // round the appeal succeeds when a majority revealed something else, and the
    // transaction is then activated again with a new leader.
    function _closeRound(
        bytes32 id,
        ITransactions.Transaction storage t,
        ITransactions.RoundData storage r,
        address lastValidator,
        uint8 lastVote,
        bool byVote
    ) private {
        uint256 n = r.roundValidators.length;
        uint256 agree = 0;
        uint256 disagree = 0;
        bytes32 leaderHash = extras[id].leaderResultHash;
        for (uint256 i = 0; i < n; i++) {
            if (!revealed[id][r.round][i]) continue;
            if (r.validatorVotes[i] == t.txExecutionResult && r.validatorResultHash[i] == leaderHash) agree++;
            else disagree++;
        }
        uint8 result = agree * 2 > n ? TxResult.MajorityAgree : disagree * 2 > n ? TxResult.MajorityDisagree : TxResult.NoMajority;
        r.result = result;
        if (byVote) emit VoteRevealed(id, lastValidator, lastVote, true, result);
        if (t.status == TxStatus.AppealRevealing) {
            if (result == TxResult.MajorityDisagree) {
                extras[id].proposingSlot = 0;
                address leader = _startRound(id, t, rounds[id].length, t.numOfInitialValidators, 0, false);
                t.readStateBlockRanges.push(ITransactions.ReadStateBlockRange(block.number, 0, 0));
                _setStatus(t, TxStatus.Proposing);
                _stamp(id, TimestampType.Activated);
                emit TransactionActivated(id, leader);
            } else {
                _setStatus(t, extras[id].appealedStatus);
                _openWindow(id, TimestampType.LastVote);
            }
            return;
        }
        t.result = result;
        _openWindow(id, TimestampType.LastVote);
        if (result == TxResult.MajorityAgree) {
            extras[id].everAccepted = true;
            _setStatus(t, TxStatus.Accepted);
            emit TransactionAccepted(id);
        } else {
            _setStatus(t, TxStatus.Undetermined);
            emit TransactionUndetermined(id);
        }
    }

    // Opens the appeal window at the present block time and stamps the step the node
    // counts the window from with the same time.
    function _openWindow(bytes32 id, uint8 kind) private {
        _stamp(id, kind);
        extras[id].windowStart = block.timestamp;
    }

    // ------------------------------------------------------------------ plumbing views

    function standinTransaction(bytes32 txId)
        external
        view
        returns (
            ITransactions.Transaction memory transaction,
            ITransactions.RoundData[] memory roundsData,
            IMessages.SubmittedMessage[] memory submitted,
            StandinTxExtra memory extra
        )
    {
        return (txs[txId], rounds[txId], messages[txId], extras[txId]);
    }

    function standinRecipientQueue(address recipient) external view returns (StandinRecipientQueue memory) {
        return queues[recipient];
    }

    function standinEpochTransactions(uint256 epoch) external view returns (bytes32[] memory) {
        return epochTxs[epoch];
    }

    function standinStatus(bytes32 txId) external view returns (uint8 status, uint256 windowStart) {
        return (txs[txId].status, extras[txId].windowStart);
    }

    // Any other member runs in this contract's storage from the contract registered as
    // "ConsensusMainBulk" (test shortcuts that do not fit in this contract's code).
    fallback() external {
        address bulk = _peer("ConsensusMainBulk");
        assembly {
            calldatacopy(0, 0, calldatasize())
            let ok := delegatecall(gas(), bulk, 0, calldatasize(), 0, 0)
            returndatacopy(0, 0, returndatasize())
            if iszero(ok) { revert(0, returndatasize()) }
            return(0, returndatasize())
        }
    }

    // Switches the checks of the vrf proofs and of the revealed hashes against the commits.
    function standinSetCheckProofs(bool enabled) external onlyDeployer {
        checkProofs = enabled;
    }

    // Strict (the default): only the selection's participant for the present slot may
    // activate, propose or commit. Permissive: any registered validator once the first slot
    // has passed.
    function standinSetStrictReplacements(bool enabled) external onlyDeployer {
        strictReplacements = enabled;
    }
}
