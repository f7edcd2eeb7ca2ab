// Placeholder until configuration files are read.
