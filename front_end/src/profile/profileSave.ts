import { useState } from "react";
import { signIn } from "../auth";
import { toast } from "../components/ui/Toast";
import { t } from "../i18n/t";
import { saveFailure, type Profile, type SaveFailure } from "./profileModel";

// One change of the profile card (the nickname, the avatar), saved the same
// way whatever it changes: while it is sent the editor's dialog stays open;
// a save that went through refreshes the signed-in account, says so and
// closes the editor; a refused one shows why under the form and, when the
// profile changed meanwhile, has it read again.

export interface ProfileSaveOptions {
  profile: Profile;
  /** The dictionary key of the toast after a save that went through. */
  doneKey: string;
  onClose: () => void;
  onSaved: () => void;
  onReread: () => void;
  /** Sees a refusal before the profile is read again (the nickname's next allowed change). */
  onRefused?: (failure: SaveFailure) => void;
}

export function useProfileSave({ profile, doneKey, onClose, onSaved, onReread, onRefused }: ProfileSaveOptions) {
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const save = async (write: () => Promise<unknown>) => {
    setSaving(true);
    setError(null);
    try {
      await write();
      await signIn.getState().refreshUserInfo().catch(() => undefined);
      toast({ title: t(doneKey) ?? "" });
      onSaved();
    } catch (failure) {
      const shown = saveFailure(failure, profile);
      setError(shown.text ?? (shown.textKey ? t(shown.textKey) : null));
      onRefused?.(shown);
      if (shown.rereadProfile) onReread();
    } finally {
      setSaving(false);
    }
  };
  /** The editor's dialog cannot be dismissed while a save is under way. */
  const dialog = { dismissible: !saving, onOpenChange: (open: boolean) => !open && !saving && onClose() };
  return { saving, error, setError, save, dialog };
}
