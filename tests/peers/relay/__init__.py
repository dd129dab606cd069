"""The simulated media relay's modules: request parsing, packets, streaming and faults."""
