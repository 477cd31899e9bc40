// The test bundle's main script: nothing of its own.
