#!/bin/sh
# Stand-in credential plugin: behaviour chosen by PLUGIN_MODE.
case "$PLUGIN_MODE" in
  token) printf '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"plugin-token","expirationTimestamp":"2099-01-02T03:04:05Z"}}' ;;
  noexpiry) printf '{"status":{"token":"plugin-token"}}' ;;
  cert) printf '{"status":{"clientCertificateData":"x","clientKeyData":"y"}}' ;;
  garbage) printf 'not json' ;;
  fail) echo "  cannot reach the identity provider  " >&2; exit 3 ;;
  sleep) exec sleep 30 ;;
  # A script whose command outlives it unless its group is ended: the pid goes to PLUGIN_PIDFILE.
  leftover) sleep 1000 & echo $! > "$PLUGIN_PIDFILE"; wait ;;
  echo) printf '{"status":{"token":"%s|%s|%s"}}' "$1" "$EXTRA" "$(printf '%s' "$KUBERNETES_EXEC_INFO" | tr '"' "'")" ;;
esac
