#!/bin/sh
# Answers OpenSSH's password prompt in tests.
echo secret
