# Sourced by the scripts that start a built server and check it over loopback.

# free_port prints a port nobody listens on now, on any address.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])'
}

# wait_until_serving PORT PID succeeds once the server answers /hello.txt on
# PORT, and fails when process PID has ended first or ten seconds have passed.
wait_until_serving() {
  local port=$1 pid=$2
  for _ in $(seq 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$port/hello.txt" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
