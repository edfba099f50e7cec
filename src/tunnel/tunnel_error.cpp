/*
 * Builds the tunnel's errors in one place, each with a code for programs, a Portuguese message for
 * people and a retryable flag, and turns them into JSON. Codes are compared elsewhere:
 * tunnel_call_blocking checks for "tunnel_restart_limit" before it schedules a restart, so
 * renaming one here changes behaviour there. Some builders share a code and differ in message or
 * flag.
 */
#include "tunnel/tunnel_error.h"

namespace velmor::tunnel {

TunnelError tunnel_error_new(std::string_view code, std::string_view message, bool retryable) {
  return TunnelError{std::string(code), std::string(message), retryable};
}

// Takes the message by value and moves it, for texts assembled at run time; tunnel_error_new
// copies fixed ones.
TunnelError tunnel_error_with_message(std::string_view code, std::string message, bool retryable) {
  return TunnelError{std::string(code), std::move(message), retryable};
}

nlohmann::ordered_json serialize_tunnel_error(const TunnelError& e) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the keys come out as code, message, retryable.
  out["code"] = e.code;
  out["message"] = e.message;
  out["retryable"] = e.retryable;
  return out;
}

namespace errors {

TunnelError command_sensitive() {
  return tunnel_error_new("command_sensitive", "Este comando do túnel é reservado ao aplicativo.", false);
}
TunnelError args_invalid() {
  return tunnel_error_new("args_invalid", "Os argumentos do túnel precisam formar um objeto.", false);
}
TunnelError stopping() { return tunnel_error_new("tunnel_stopping", "O núcleo do túnel está encerrando.", true); }
TunnelError unavailable() {
  return tunnel_error_new("tunnel_unavailable", "O núcleo do túnel não está disponível.", true);
}
// The caller converts the units first: the default window of 600 s is passed as 10. With 10 starts
// and 42 s left, the text reads "falhou 10 vezes em 10 min. Nova tentativa em 42 s."
TunnelError restart_limit(unsigned starts, unsigned window_minutes, long long retry_seconds) {
  return tunnel_error_with_message("tunnel_restart_limit",
                                   "O núcleo do túnel falhou " + std::to_string(starts) + " vezes em " +
                                       std::to_string(window_minutes) + " min. Nova tentativa em " +
                                       std::to_string(retry_seconds) + " s.",
                                   true);
}
TunnelError state(const std::string& cause) {
  return tunnel_error_with_message("tunnel_state", "Não foi possível preparar o estado do túnel: " + cause, false);
}
TunnelError start(std::string message) { return tunnel_error_with_message("tunnel_start", std::move(message), true); }
TunnelError handshake_not_negotiated() {
  return tunnel_error_new("tunnel_handshake", "O sidecar não negociou o protocolo esperado.", true);
}
// Same code as the failure above but not retryable, so the code alone does not tell the two apart.
TunnelError handshake_incompatible() {
  return tunnel_error_new("tunnel_handshake", "O sidecar confirmou uma versão incompatível.", false);
}
TunnelError rpc_invalid_request() { return tunnel_error_new("rpc_invalid", "requisição stdio inválida", false); }
TunnelError rpc_unencodable() {
  return tunnel_error_new("rpc_invalid", "não foi possível codificar a requisição stdio", false);
}
// The size is fixed text, not taken from a constant, so it has to be changed by hand together with
// the limit it describes.
TunnelError rpc_too_large() { return tunnel_error_new("rpc_invalid", "requisição stdio maior que 256 KiB", false); }
TunnelError timeout() {
  return tunnel_error_new("tunnel_timeout", "O núcleo do túnel não respondeu dentro do prazo.", true);
}
TunnelError stdin_closed(const std::string& cause) {
  return tunnel_error_with_message("tunnel_disconnected", "O sidecar fechou a entrada stdio: " + cause, true);
}
TunnelError disconnected() {
  return tunnel_error_new("tunnel_disconnected", "O núcleo do túnel foi desconectado.", true);
}
// Not retryable, unlike stopping(), which is given while the shutdown is under way.
TunnelError stopped() { return tunnel_error_new("tunnel_stopped", "O núcleo do túnel foi encerrado.", false); }
TunnelError internal(const std::string& cause) {
  return tunnel_error_with_message("tunnel_internal", "A operação do túnel foi interrompida: " + cause, true);
}
TunnelError doctor_unavailable(const std::string& cause) {
  return tunnel_error_with_message("doctor_unavailable", "Não foi possível abrir o diagnóstico do túnel: " + cause,
                                   true);
}
TunnelError doctor_invalid() {
  return tunnel_error_new("doctor_invalid", "O diagnóstico do túnel devolveu uma resposta inválida.", false);
}
TunnelError keyring_store_unavailable(const std::string& cause) {
  return tunnel_error_with_message("keyring_unavailable", "armazenamento seguro indisponível: " + cause, false);
}
// Shares its code with the unavailable store; only the message differs. It covers a failed
// deletion in the store and a fallback file that could not be unlinked, where the cause is the
// path followed by the system's error text.
TunnelError keyring_delete_failed(const std::string& cause) {
  return tunnel_error_with_message("keyring_unavailable", "não foi possível apagar a chave da API: " + cause, false);
}

}  // namespace errors

}  // namespace velmor::tunnel
