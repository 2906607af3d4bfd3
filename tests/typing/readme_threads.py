import pathlib
import threading
import cindermantle_xlsx as cx

# examples/tour.xlsx, written by examples/make_tour_workbook.py
book = cx.Workbook.open_recalculated(pathlib.Path("examples/tour.xlsx").read_bytes())
book_lock = threading.Lock()

def add_expense(address: str, amount: float) -> float:
    with book_lock:
        book.set("Budget", address, str(amount))
        total = book.value("Budget", "B7")
    if not isinstance(total, float):
        raise TypeError(f"B7 holds {total!r}, not a number")
    return total
