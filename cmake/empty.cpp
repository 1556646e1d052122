// An engine folder with no sources yet.
