#!/bin/sh
# The entry point of the tests' postgres:15: PostgreSQL 15 from Debian's
# packages, with the cluster the package made, run as the postgres user as
# process 1. Other commands run as they are, as in the official image.
set -e
if [ "$1" = postgres ]; then
    shift
    mkdir -p /run/postgresql
    chown postgres:postgres /run/postgresql
    exec setpriv --reuid=postgres --regid=postgres --init-groups -- \
        /usr/lib/postgresql/15/bin/postgres -c config_file=/etc/postgresql/15/main/postgresql.conf "$@"
fi
exec "$@"
