#!/bin/sh
# The slot copy script: /K makes the short copy, /L writes it back.
exec "$(dirname "$0")/kelcopy" hub "$@"
