"""Simulated platform access server: wire codec, crypto, registration and sessions.

Written from what a client expects of the platform, independently of the C++ side,
so that a shared misreading of the wire format shows up as a failing exchange.
"""
