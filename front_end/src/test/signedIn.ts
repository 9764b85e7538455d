import { api } from "../api";
import { signIn } from "../auth";
import type { User } from "../auth/signInStore";

/**
 * Signs `user` in as the store's own sign-in ends one: a token the API
 * client holds as valid for an hour, then the authenticated session. A
 * session marked authenticated without a valid token is not signed in.
 */
export function signInAs(user: User): void {
  api.storeToken(`test-session/${Math.floor(Date.now() / 1000) + 3600}`);
  signIn.setState({ user, isAuthenticated: true, sessionStatus: "authenticated" });
}
