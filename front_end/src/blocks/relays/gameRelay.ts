// The game relay of a block page. The installation selection the other
// relays read lives in ./gameSelection and is re-exported here.
export { currentInstallId, installIdOfState, setSelectedInstallId, subscribeInstallId } from "./gameSelection";
