# Sourced by the scripts that run the test control plane: puts the project's
# own Node 20 first on PATH when scripts/setup had to fetch one (where the
# system's Node is older, as Debian 12's Node 18). Child processes, the
# control plane started by the tests included, inherit it.
if [[ -x build/tools/node/node_modules/.bin/node ]]; then
  PATH="$PWD/build/tools/node/node_modules/.bin:$PATH"
  export PATH
fi
