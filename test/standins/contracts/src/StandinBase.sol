// SPDX-License-Identifier: UNLICENSED
pragma solidity 0.8.39;

import "./Types.sol";

// Test controls shared by every stand-in: the deployer can make any function
// revert in a chosen way, emit any log from the contract's address, and point
// the contract at the address manager through which it finds its peers.
abstract contract StandinBase {
    // How a faulted function fails.
    uint8 internal constant FAULT_NONE = 0;
    uint8 internal constant FAULT_RAW = 1; // revert with the given bytes (any custom error)
    uint8 internal constant FAULT_ERROR_STRING = 2; // Error(string) with the given text
    uint8 internal constant FAULT_PANIC = 3; // Panic(uint256) with the code in the first word
    uint8 internal constant FAULT_UNKNOWN_SELECTOR = 4; // 0xdeadbeef followed by the given bytes
    uint8 internal constant FAULT_BURN_GAS = 5; // burn all but a little gas, then revert with the given bytes
    uint8 internal constant FAULT_EMPTY = 6; // revert without data
    uint8 internal constant FAULT_RETURN = 7; // return the given bytes as the function's result
    uint8 internal constant FAULT_GAS_BELOW = 8; // burn the gas and revert without data unless gasleft() reaches the first word

    struct Fault {
        uint8 mode;
        bytes data;
    }

    address internal standinDeployer = msg.sender;
    address internal standinAddressManager;
    // Selector 0 applies to every faultable function of the contract.
    mapping(bytes4 => Fault) internal standinFaults;

    function _requireDeployer() internal view virtual;

    modifier onlyDeployer() {
        _requireDeployer();
        _;
    }

    modifier faultable() {
        _fault(msg.sig);
        _fault(bytes4(0));
        _;
    }

    function _fault(bytes4 selector) internal view {
        Fault storage f = standinFaults[selector];
        uint8 mode = f.mode;
        if (mode == FAULT_NONE) return;
        bytes memory data = f.data;
        if (mode == FAULT_ERROR_STRING) {
            revert(string(data));
        }
        if (mode == FAULT_PANIC) {
            uint256 code = data.length >= 32 ? uint256(bytes32(data)) : 1;
            bytes memory panic = abi.encodeWithSelector(bytes4(0x4e487b71), code);
            assembly {
                revert(add(panic, 32), mload(panic))
            }
        }
        if (mode == FAULT_GAS_BELOW) {
            uint256 needed = data.length >= 32 ? uint256(bytes32(data)) : 0;
            if (gasleft() >= needed) return;
            uint256 burnt;
            while (gasleft() > 40000) {
                burnt++;
            }
            revert();
        }
        if (mode == FAULT_RETURN) {
            assembly {
                return(add(data, 32), mload(data))
            }
        }
        if (mode == FAULT_UNKNOWN_SELECTOR) {
            data = abi.encodePacked(bytes4(0xdeadbeef), data);
        } else if (mode == FAULT_BURN_GAS) {
            uint256 spin;
            while (gasleft() > 40000) {
                spin++;
            }
        } else if (mode == FAULT_EMPTY) {
            data = "";
        }
        assembly {
            revert(add(data, 32), mload(data))
        }
    }

    function standinSetFault(bytes4 selector, uint8 mode, bytes calldata data) external onlyDeployer {
        standinFaults[selector] = Fault(mode, data);
    }

    function standinEmit(bytes32[] calldata topics, bytes calldata data) external onlyDeployer {
        _standinLog(topics, data);
    }

    // One log per entry, in order, in one transaction: topics[i] (up to four) with data[i].
    function standinEmitMany(bytes32[][] calldata topics, bytes[] calldata data) external onlyDeployer {
        require(topics.length == data.length);
        for (uint256 i = 0; i < topics.length; i++) {
            _standinLog(topics[i], data[i]);
        }
    }

    function _standinLog(bytes32[] calldata topics, bytes calldata data) internal {
        bytes memory d = data;
        uint256 n = topics.length;
        require(n <= 4);
        bytes32 t0 = n > 0 ? topics[0] : bytes32(0);
        bytes32 t1 = n > 1 ? topics[1] : bytes32(0);
        bytes32 t2 = n > 2 ? topics[2] : bytes32(0);
        bytes32 t3 = n > 3 ? topics[3] : bytes32(0);
        assembly {
            let p := add(d, 32)
            let l := mload(d)
            switch n
            case 0 { log0(p, l) }
            case 1 { log1(p, l, t0) }
            case 2 { log2(p, l, t0, t1) }
            case 3 { log3(p, l, t0, t1, t2) }
            default { log4(p, l, t0, t1, t2, t3) }
        }
    }

    function standinSetAddressManager(address addressManager_) external onlyDeployer {
        standinAddressManager = addressManager_;
    }

    function _peer(string memory key) internal view returns (address) {
        return IAddressManagerView(standinAddressManager).getAddress(key);
    }

    function _main() internal view returns (IConsensusMainStandin) {
        return IConsensusMainStandin(_peer("ConsensusMain"));
    }

    function _idleness() internal view returns (IIdlenessStandin) {
        return IIdlenessStandin(_peer("Idleness"));
    }

    function _staking() internal view returns (IStakingStandin) {
        return IStakingStandin(_peer("ITarnwellStaking"));
    }
}

// Most consensus contracts are ownable: their deployer-only members revert with the
// ownership error of their ABIs.
abstract contract StandinOwnable is StandinBase {
    error OwnableUnauthorizedAccount(address account);

    function _requireDeployer() internal view override {
        if (msg.sender != standinDeployer) revert OwnableUnauthorizedAccount(msg.sender);
    }

    function owner() external view returns (address) {
        return standinDeployer;
    }
}
