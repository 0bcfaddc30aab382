// Placeholder translation unit for a library whose directories add no sources yet.
