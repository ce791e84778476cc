"""Stand-in for the Zelkor manager and executor, used by the node's tests."""
