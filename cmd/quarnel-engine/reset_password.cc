// "reset-password": a new generated password for one console login.
#include <ostream>

#include "auth/password.h"
#include "base/context.h"
#include "base/format.h"
#include "base/strings.h"
#include "store/store.h"
#include "subcommands.h"
#include "users/store.h"

namespace quarnel::engine {

// Fills password from random by rejection sampling. Old content is cleared first; when the source
// fails in a later round, password may hold a partial result, so callers must not use it after an
// error.
Error genPassword(RandomSource& random, std::string& password) {
  // Leaves out i, l and o in both cases and the digits 0 and 1, which are easily misread when the
  // password is copied by hand.
  static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789";
  static_assert(kAlphabet.size() == 54);
  // Bytes at or above the largest multiple of 54 are drawn again, so every
  // character is equally likely.
  constexpr unsigned kLimit = 256 / kAlphabet.size() * kAlphabet.size();
  password.clear();
  // Rejected bytes leave gaps, so whole buffers are drawn until the length is reached; surplus
  // bytes of the last buffer are dropped.
  while (password.size() < kPasswordLength) {
    uint8_t bytes[kPasswordLength];
    if (Error err = random.Fill(bytes)) return err;
    for (uint8_t b : bytes) {
      if (b < kLimit && password.size() < kPasswordLength) password.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return Error();
}

Error runResetPassword(const SubcommandEnv& env) {
  // A missing argument and one of blanks both become the empty name and end in the usage error,
  // before the store is opened.
  std::string username(TrimSpace(env.args.empty() ? std::string_view() : std::string_view(env.args.front())));
  if (username.empty()) return Error::New("usage: quarnel-engine -config <file> reset-password <username>");
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  Result<std::unique_ptr<store::Store>> st = store::Open(ctx, env.cfg.Engine, {SystemTime()});
  if (!st.ok()) {
    cancel();
    return st.error();
  }
  // The lambda gives its early returns one way out, so the store is closed and the context
  // cancelled after success and failure alike.
  Error err = [&]() -> Error {
    if (!users::UserStore(**st).UserByUsername(ctx, username).ok()) {
      return Errorf("no console account uses the username %q", username);
    }
    std::string password;
    if (Error err = genPassword(SystemRandom(), password)) return err;
    Result<std::string> hash = auth::HashPassword(password);
    if (!hash.ok()) return hash.error();
    if (Error err = users::UserStore(**st).SetPassword(ctx, username, *hash, "system:reset-password")) return err;
    // Printed only after SetPassword succeeded, so the terminal never shows a password that was
    // not stored. Only the hash goes to the store, which makes this the one place to read it.
    env.term.out << Format(
        "\nNew password for %s:\n\n  %s\n\nIt is active now; existing sessions are signed out — log in again.\n",
        username, password);
    return Error();
  }();
  (*st)->Close();
  cancel();
  return err;
}

}  // namespace quarnel::engine
