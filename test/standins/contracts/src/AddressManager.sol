// SPDX-License-Identifier: UNLICENSED
pragma solidity 0.8.39;

import "./StandinBase.sol";

// Registry of the consensus contracts by key; the deployer sets the entries.
contract AddressManager is StandinOwnable {
    error ArrayLengthMismatch();

    event AddressUpdated(string indexed key, address indexed oldAddr, address indexed newAddr);

    mapping(string => address) private book;

    constructor() {}

    function getAddress(string calldata key) external view faultable returns (address) {
        return book[key];
    }

    function setAddress(string calldata key, address addr) external onlyDeployer {
        _set(key, addr);
    }

    function setAddresses(string[] calldata keys, address[] calldata addrs) external onlyDeployer {
        if (keys.length != addrs.length) revert ArrayLengthMismatch();
        for (uint256 i = 0; i < keys.length; i++) {
            _set(keys[i], addrs[i]);
        }
    }

    function _set(string calldata key, address addr) private {
        emit AddressUpdated(key, book[key], addr);
        book[key] = addr;
    }
}
