// The benchmark does its work from native code once the loop runs.
