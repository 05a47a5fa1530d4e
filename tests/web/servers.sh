#!/bin/sh
# Starts and stops the web servers of the download tests, on 127.0.0.1, serving ROOT:
#   nginx on HTTP_PORT (http) and HTTPS_PORT (https, with a certificate for 127.0.0.1 from an
#   authority of the tests' own, whose certificate is DIR/authority.der), logging each request to
#   DIR/access.log as "<method> <path> <range or -> <status>"; https://…/to-http/X redirects to
#   http://127.0.0.1…/X, and http://…/to-https/X to https://localhost…/X (Wine matches a
#   certificate by its DNS names alone);
#   fault_server.py on FAULT_PORT (its own faults), logging to DIR/fault.log.
# Usage: servers.sh start DIR ROOT HTTP_PORT HTTPS_PORT FAULT_PORT    (then DIR/ready exists)
#        servers.sh stop DIR
set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin  # started from a Windows program under Wine, it inherits no Unix PATH of its own
command=$1 dir=$2
here=$(cd "$(dirname "$0")" && pwd)
if [ "$command" = stop ]; then
  # Each ends before this does: the next start may take the same ports.
  for pidfile in "$dir/nginx.pid" "$dir/fault.pid"; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    rm -f "$pidfile"
  done
  rm -f "$dir/ready"
  : >"$dir/stopped"
  exit 0
fi
root=$3 http_port=$4 https_port=$5 fault_port=$6
mkdir -p "$dir/temp"
exec >"$dir/servers.log" 2>&1

# The authority and the server's certificate, made once for the build.
certificates=$here/../../build/web-certificates
if [ -n "${WEB_CERTIFICATES:-}" ]; then certificates=$WEB_CERTIFICATES; fi
if [ ! -f "$certificates/server.pem" ]; then
  mkdir -p "$certificates.new"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$certificates.new/authority.key" -out "$certificates.new/authority.pem" \
    -days 30 -subj "/CN=Updater Test Web Authority" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl req -newkey rsa:2048 -nodes -keyout "$certificates.new/server.key" -out "$certificates.new/server.csr" \
    -subj "/CN=127.0.0.1"
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$certificates.new/server.ext"
  openssl x509 -req -in "$certificates.new/server.csr" -CA "$certificates.new/authority.pem" \
    -CAkey "$certificates.new/authority.key" -set_serial "0x$(openssl rand -hex 8)" -days 30 \
    -extfile "$certificates.new/server.ext" -out "$certificates.new/server.pem"
  openssl x509 -in "$certificates.new/authority.pem" -outform DER -out "$certificates.new/authority.der"
  rm -rf "$certificates" && mv "$certificates.new" "$certificates"
fi
cp "$certificates/authority.der" "$dir/authority.der"

cat >"$dir/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
events { worker_connections 64; }
http {
  types { application/octet-stream exe dll; text/plain txt; }
  default_type application/octet-stream;
  log_format tests '\$request_method \$request_uri \$http_range \$status';
  access_log $dir/access.log tests;
  client_body_temp_path $dir/temp; proxy_temp_path $dir/temp; fastcgi_temp_path $dir/temp;
  uwsgi_temp_path $dir/temp; scgi_temp_path $dir/temp;
  server {
    listen 127.0.0.1:$http_port;
    root $root;
    location /to-https/ { rewrite ^/to-https/(.*)\$ https://localhost:$https_port/\$1 redirect; }
  }
  server {
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $certificates/server.pem;
    ssl_certificate_key $certificates/server.key;
    root $root;
    location /to-http/ { rewrite ^/to-http/(.*)\$ http://127.0.0.1:$http_port/\$1 redirect; }
  }
}
CONF
nginx -p "$dir" -c "$dir/nginx.conf"
python3 "$here/fault_server.py" "$root" "$fault_port" "$dir/fault.log" "$dir/fault.pid"
for _ in $(seq 1 100); do
  if [ -f "$dir/nginx.pid" ] && [ -f "$dir/fault.pid" ] &&
     curl -s -o /dev/null "http://127.0.0.1:$http_port/" && curl -s -o /dev/null "http://127.0.0.1:$fault_port/"; then
    : >"$dir/ready"
    exit 0
  fi
  sleep 0.05
done
echo "the servers did not start"
exit 1
