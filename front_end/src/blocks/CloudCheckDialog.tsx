import { useEffect, useState } from "react";
import { useStore } from "zustand";
import { Button } from "../components/ui/Button";
import { Dialog } from "../components/ui/Dialog";
import { invoke } from "../ipc/core";
import { CLOUD_CHECK_SKIP, CLOUD_CHECK_TEXT, CLOUD_CHECK_TITLE, createCloudCheck, type CloudCheck } from "./relays/cloudCheck";

/** The cloud check of a GTA6 launch, shown on the GTA6 page whatever its state. */
export function CloudCheckDialog({ check: given }: { check?: CloudCheck }) {
  const [check] = useState<CloudCheck>(() => given ?? createCloudCheck((cmd, args) => invoke(cmd, args)));
  useEffect(() => (given ? undefined : () => check.stop()), [check, given]);
  const { id, skipping } = useStore(check.store);
  return (
    <Dialog
      open={id !== null}
      onOpenChange={(open) => {
        if (!open) check.skip();
      }}
      title={CLOUD_CHECK_TITLE}
      description={CLOUD_CHECK_TEXT}
      dismissible={false}
      footer={
        <Button type="button" disabled={skipping} onClick={() => check.skip()}>
          {CLOUD_CHECK_SKIP}
        </Button>
      }
    />
  );
}
