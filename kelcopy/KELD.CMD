#!/bin/sh
# The daemon start script: brings keldmn up for the prefix.
case $0 in */*) dir=${0%/*} ;; *) dir=. ;; esac
exec "$dir/kelcopy" keld "$@"
