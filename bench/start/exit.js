// Ends at once: the combined loop's host does not end when node's loop has
// nothing left (a Qt application ends by being told to).
process.exit(0);
