#!/bin/sh
# The slot copy script: /K makes the short copy, /L writes it back.
case $0 in */*) dir=${0%/*} ;; *) dir=. ;; esac
exec "$dir/kelcopy" hub "$@"
