// The addresses a game page opens outside the program: the players' group
// and the mobile app. Each comes from configuration and is used only when
// it is a secure web address on its expected host with no user name or
// password in it, so a wrong setting can never send players elsewhere.

function parsed(address: string): URL | null {
  if (address === "" || address.includes("@")) return null;
  try {
    const url = new URL(address);
    return url.protocol === "https:" && url.username === "" && url.password === "" ? url : null;
  } catch {
    return null;
  }
}

/** The group address to open, or null when it may not be opened. */
export function groupAddress(address: string, host: string): string | null {
  const url = parsed(address);
  return url !== null && host !== "" && url.hostname === host.toLowerCase() ? url.href : null;
}

/** The mobile app's address: on the download host, under "/mobile/". */
export function mobileAppAddress(address: string, downloadHost: string): string | null {
  const url = parsed(address);
  return url !== null && downloadHost !== "" && url.hostname === downloadHost.toLowerCase() && url.pathname.startsWith("/mobile/") ? url.href : null;
}

export const GROUP_TITLE_KEYS: Readonly<Record<string, string>> = {
  pbz: "game.pbz.qqGroup",
  aion2: "game.aion2.qqGroup",
  poe1: "game.poe1.qqGroup",
  gta6: "game.gta6.qqGroup",
};
