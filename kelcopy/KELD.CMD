#!/bin/sh
# The daemon start script: brings keldmn up for the prefix.
exec "$(dirname "$0")/kelcopy" keld "$@"
