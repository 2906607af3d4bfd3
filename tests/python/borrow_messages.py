"""The texts of the RuntimeError a call meets while another thread's call holds the same workbook."""

ADVICE = "; wait for it to return (hold one lock around every call on the workbook), or give each thread its own Workbook"
# A read (or any call) while an edit runs.
MUTABLY = "Already mutably borrowed: another thread's call is changing this workbook" + ADVICE
# An edit while any call runs.
BORROWED = "Already borrowed: another thread's call is using this workbook" + ADVICE
